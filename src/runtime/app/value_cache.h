// The last-value store of the application: a concurrent map from a cache key
// ("table__device__tag") to the last value recorded for it. Reads and stores
// are separate operations; the map is split into shards with a lock each, so
// threads working on different keys rarely meet. Entries are never removed.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hj::app {

class ValueCache {
 public:
  std::optional<double> Load(std::string_view key) const;
  // Replaces any earlier value under `key`.
  void Store(std::string_view key, double v);
  std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    alignas(64) mutable std::mutex mu;
    std::unordered_map<std::string, double, Hash, std::equal_to<>> m;
  };
  static constexpr std::size_t kShards = 64;
  Shard& ShardOf(std::string_view key, std::size_t& hash) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace hj::app
