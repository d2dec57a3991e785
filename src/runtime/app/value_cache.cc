#include "runtime/app/value_cache.h"

namespace hj::app {

std::optional<double> ValueCache::Load(const Key& k, Slot* slot) const {
  Shard& s = ShardOf(k);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(k);
  if (it == s.m.end()) return std::nullopt;
  if (slot) slot->value = &it->second;
  return it->second;
}

void ValueCache::Store(const Key& k, double v, Slot slot) {
  Shard& s = ShardOf(k);
  std::lock_guard lk(s.mu);
  if (slot.value) {
    *slot.value = v;
    return;
  }
  auto it = s.m.find(k);
  if (it != s.m.end())
    it->second = v;
  else
    s.m.emplace(std::string(k.text), v);
}

std::size_t ValueCache::Size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    n += s.m.size();
  }
  return n;
}

}  // namespace hj::app
