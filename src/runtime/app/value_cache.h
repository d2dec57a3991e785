// The last-value store of the application: a concurrent map from a cache key
// ("table__device__tag") to the last value recorded for it. Reads and stores
// are separate operations; the map is split into shards with a lock each, so
// threads working on different keys rarely meet. Entries are never removed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace hj::app {

class ValueCache {
 public:
  // A key with its hash. The hash can be built in pieces (Extend) so that a
  // point hashes its "table__device__" prefix once for all its tags.
  struct Key {
    std::string_view text;
    std::uint64_t hash;
  };
  static constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ULL;
  static std::uint64_t Extend(std::uint64_t state, std::string_view bytes) {
    for (unsigned char c : bytes) state = (state ^ c) * 0x100000001b3ULL;
    return state;
  }
  static Key MakeKey(std::string_view text, std::uint64_t state) {
    return Key{text, Finish(state)};
  }
  static Key MakeKey(std::string_view text) { return MakeKey(text, Extend(kHashSeed, text)); }

  // Where a loaded entry lives; lets the following Store skip the lookup.
  // Entries are never removed and map nodes never move, so it stays valid.
  struct Slot {
    double* value = nullptr;
  };

  std::optional<double> Load(const Key& k, Slot* slot = nullptr) const;
  // Replaces any earlier value under the key. `slot` comes from a Load of
  // the same key (or is empty).
  void Store(const Key& k, double v, Slot slot);
  void Store(const Key& k, double v) { Store(k, v, Slot{nullptr}); }

  std::optional<double> Load(std::string_view key) const { return Load(MakeKey(key)); }
  void Store(std::string_view key, double v) { Store(MakeKey(key), v); }
  std::size_t Size() const;

 private:
  static std::uint64_t Finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const std::string& s) const { return MakeKey(s).hash; }
    std::size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Key& a, const std::string& b) const { return a.text == b; }
    bool operator()(const std::string& a, const Key& b) const { return a == b.text; }
  };
  // A shard is held only for one map lookup or store, so a spin lock (one
  // atomic exchange to take, a plain release store to give back) is cheaper
  // than a mutex; a waiter yields its time slice after a few tries.
  class SpinLock {
   public:
    void lock() {
      for (int i = 0; flag_.exchange(true, std::memory_order_acquire); ++i) {
        while (flag_.load(std::memory_order_relaxed)) {
          if (++i > 64) std::this_thread::yield();
        }
      }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> flag_{false};
  };
  struct Shard {
    alignas(64) mutable SpinLock mu;
    mutable std::unordered_map<std::string, double, Hash, Equal> m;
  };
  static constexpr std::size_t kShards = 64;
  Shard& ShardOf(const Key& k) const { return shards_[(k.hash >> 58) % kShards]; }

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace hj::app
