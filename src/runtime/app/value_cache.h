// The last-value store of the application: the last value recorded for each
// tag of each device (table, device, tag). A point looks its device up once
// and then each of its tags among that device's values, which sit together
// in memory: at a few thousand points a second from a thousand stations the
// data of a device is cold by the time its next point comes, and one lookup
// per tag in a map of every tag of every device cost a cache miss or more
// each. Devices are split into shards with a lock each, and each device has
// its own lock, so threads working on different devices rarely meet.
// Entries are never removed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/string_map.h"

namespace hj::app {

class ValueCache {
  // A device's lock is held only for one scan or store, so a spin lock (one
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

 public:
  // The last values of one device. Lives as long as the cache.
  class Device {
   public:
    // `hint` carries the position of the previous tag of the same point from
    // one call to the next: devices send their tags in a steady order, so the
    // next tag is usually the next entry.
    std::optional<double> Load(std::string_view tag, std::size_t& hint) const;
    // Replaces any earlier value of the tag; `hint` as for Load (normally
    // the one that Load of the same tag left).
    void Store(std::string_view tag, double v, std::size_t& hint);

    std::optional<double> Load(std::string_view tag) const {
      std::size_t hint = 0;
      return Load(tag, hint);
    }
    std::size_t Size() const;

   private:
    friend class ValueCache;
    // The position of `tag` (searching from `hint`), or values_.size().
    std::size_t FindLocked(std::string_view tag, std::size_t hint) const;

    std::string key_;  // as in the cache's map; never changes

    mutable SpinLock mu_;
    std::vector<std::pair<std::string, double>> values_;
    // Beyond a few dozen tags a device also keeps an index, so that tags
    // sent in a changing order do not scan all of them.
    static constexpr std::size_t kIndexFrom = 32;
    StringMap<std::size_t> index_;
  };

  ValueCache();
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The device `device` of table `table`, created empty the first time.
  Device& Of(std::string_view table, std::string_view device);
  // The last value of a tag; none when nothing was stored.
  std::optional<double> Load(std::string_view table, std::string_view device,
                             std::string_view tag) const;
  // Values stored over all devices.
  std::size_t Size() const;

 private:
  struct Shard {
    alignas(64) mutable SpinLock mu;
    // Keyed by "table" "\0" "device": no table or device id can make two
    // pairs the same key.
    StringMap<std::unique_ptr<Device>> devices;
  };
  static constexpr std::size_t kShards = 64;
  // The key of a device, in a per-thread buffer valid until the next call on
  // the thread: no allocation once the buffer has grown.
  static const std::string& KeyOf(std::string_view table, std::string_view device);
  Shard& ShardOf(std::string_view key) const { return shards_[StringHash{}(key) % kShards]; }

  mutable std::array<Shard, kShards> shards_;
  // Tells this cache's entries in the threads' memos (see Of) from those of
  // a cache that lived before at the same address.
  const std::uint64_t id_;
};

}  // namespace hj::app
