/*
 * Keeps an immutable pair of maps behind one shared pointer. Refill and Clear publish a fresh
 * pair, while each lookup takes a single Snapshot and reads it without the lock, so one answer
 * never mixes two refills.
 */
#include "runtime/app/table_index.h"

#include <utility>

namespace hj::app {

TableIndex::TableIndex() : maps_(std::make_shared<const Maps>()) {}

std::shared_ptr<const TableIndex::Maps> TableIndex::Snapshot() const {
  std::lock_guard lk(mu_);
  return maps_;
}

void TableIndex::Refill(const Tables& tables) {
  auto m = std::make_shared<Maps>();
  for (const auto& [table, devices] : tables) {
    for (const auto& d : devices) {
      // If tables A and B both list d1, cacheConfigNum[d1] becomes {A, B} and cacheConfig[d1] ends
      // as B. A table listing d1 twice still counts once, because the set drops duplicates.
      m->cacheConfigNum[d].insert(table);
      m->cacheConfig[d] = table;
    }
  }
  std::shared_ptr<const Maps> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(maps_, std::move(m));
  }
  // `old` is released here, outside the lock.
}

void TableIndex::Clear() {
  std::shared_ptr<const Maps> m = std::make_shared<const Maps>();
  // `m` is declared before the guard, so the old maps it receives are released after the unlock.
  std::lock_guard lk(mu_);
  maps_.swap(m);
}

TableIndex::Resolution TableIndex::Resolve(const std::string& deviceId) const {
  auto m = Snapshot();
  auto it = m->cacheConfig.find(deviceId);
  if (it == m->cacheConfig.end()) return {};
  auto n = m->cacheConfigNum.find(deviceId);
  if (n != m->cacheConfigNum.end() && n->second.size() >= 2) return {Found::Ambiguous, {}};
  return {Found::One, it->second};
}

bool TableIndex::TableOf(const std::string& deviceId, std::string& table) const {
  auto m = Snapshot();
  auto it = m->cacheConfig.find(deviceId);
  if (it == m->cacheConfig.end()) return false;
  table = it->second;
  return true;
}

std::set<std::string> TableIndex::TablesOf(const std::string& deviceId) const {
  auto m = Snapshot();
  auto it = m->cacheConfigNum.find(deviceId);
  if (it == m->cacheConfigNum.end()) return {};
  return it->second;
}

}  // namespace hj::app
