#include "runtime/app/table_index.h"

namespace hj::app {

TableIndex::TableIndex() : maps_(std::make_shared<const Maps>()) {}

void TableIndex::Refill(const Tables& tables) {
  auto m = std::make_shared<Maps>();
  for (const auto& [table, devices] : tables) {
    for (const auto& d : devices) {
      m->cacheConfigNum[d].insert(table);
      m->cacheConfig[d] = table;
    }
  }
  maps_.store(std::move(m));
}

void TableIndex::Clear() {
  maps_.store(std::make_shared<const Maps>());
}

TableIndex::Resolution TableIndex::Resolve(const std::string& deviceId) const {
  auto m = maps_.load();
  auto it = m->cacheConfig.find(deviceId);
  if (it == m->cacheConfig.end()) return {};
  auto n = m->cacheConfigNum.find(deviceId);
  if (n != m->cacheConfigNum.end() && n->second.size() >= 2) return {Found::Ambiguous, {}};
  return {Found::One, it->second};
}

bool TableIndex::TableOf(const std::string& deviceId, std::string& table) const {
  auto m = maps_.load();
  auto it = m->cacheConfig.find(deviceId);
  if (it == m->cacheConfig.end()) return false;
  table = it->second;
  return true;
}

std::set<std::string> TableIndex::TablesOf(const std::string& deviceId) const {
  auto m = maps_.load();
  auto it = m->cacheConfigNum.find(deviceId);
  if (it == m->cacheConfigNum.end()) return {};
  return it->second;
}

}  // namespace hj::app
