#include "runtime/app/value_cache.h"

namespace hj::app {

ValueCache::Shard& ValueCache::ShardOf(std::string_view key, std::size_t& hash) const {
  hash = Hash{}(key);
  // The map uses the low bits of the hash for its buckets; pick the shard by the high ones.
  return shards_[(hash >> 58) % kShards];
}

std::optional<double> ValueCache::Load(std::string_view key) const {
  std::size_t h;
  Shard& s = ShardOf(key, h);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(key);
  if (it == s.m.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Store(std::string_view key, double v) {
  std::size_t h;
  Shard& s = ShardOf(key, h);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(key);
  if (it != s.m.end())
    it->second = v;
  else
    s.m.emplace(std::string(key), v);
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
