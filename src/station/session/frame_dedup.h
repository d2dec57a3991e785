// Memory of the frames recently stored per station, so that a frame the
// station sends again (it missed our answer and retransmits the same bytes)
// is not published a second time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hj::station {

class FrameDedup {
 public:
  struct Limits {
    std::chrono::milliseconds window{600000};  // a frame is remembered this long
    std::size_t perStation = 64;               // remembered frames per MN, oldest forgotten first
    std::size_t maxStations = 10000;  // MNs remembered; the least recently used is forgotten
  };
  explicit FrameDedup(Limits limits);

  // What the memory says about a frame.
  enum class Seen {
    New,       // not remembered: now remembered as in flight, until Settle
    Stored,    // stored within the window: a retransmission
    InFlight,  // the same frame is being stored right now (another connection)
  };
  // Frames are remembered by a 64-bit hash and their length.
  struct Print {
    std::uint64_t hash = 0;
    std::size_t size = 0;
    bool operator==(const Print&) const = default;
  };
  static Print PrintOf(std::string_view frame);

  // Looks the bytes of `frame` from `mn` up. Thread-safe.
  Seen Claim(std::string_view mn, std::string_view frame);
  // Ends the claim of a New frame: kept as stored when `stored`, forgotten
  // otherwise (its retransmission is then published).
  void Settle(std::string_view mn, std::string_view frame, bool stored);

  // Where the memory of one MN was last found, so that its next frames skip
  // the search. Kept by the MN's owner and only used under the memory's lock
  // (through the calls below, always with the same MN); valid until the MN's
  // memory is forgotten for room.
  class Slot;
  Seen Claim(std::string_view mn, const Print& print, Slot& slot);
  void Settle(std::string_view mn, const Print& print, bool stored, Slot& slot);

  // MNs remembered.
  std::size_t Stations() const;

 private:
  // The frames remembered of one MN, as a ring (oldest first from `first`).
  // Their prints are kept apart from the rest: a new frame, the usual case,
  // is compared with every one of them, and that reads 8 bytes per frame.
  struct StationMemory {
    std::string mn;
    std::vector<std::uint64_t> keys;  // the prints, folded to 64 bits
    // A byte of each key at the same place: a new frame, the usual case, is
    // compared with every frame remembered, and these fit in one cache line
    // where the keys take eight.
    std::vector<std::uint8_t> tags;
    struct Meta {
      std::int64_t atMs = 0;  // steady clock
      bool stored = false;
    };
    std::vector<Meta> meta;
    std::size_t first = 0, count = 0;

    std::size_t At(std::size_t i) const {  // ring position of the i-th oldest
      const std::size_t k = first + i;
      return k >= keys.size() ? k - keys.size() : k;
    }
    void PopFront();
    void Erase(std::size_t i);  // the i-th oldest
    void PushBack(std::uint64_t key, std::int64_t atMs, std::size_t limit);
  };
  static std::uint64_t KeyOf(const Print& p);
  static std::uint8_t TagOf(std::uint64_t key) { return static_cast<std::uint8_t>(key >> 56); }
  // Where `key` is among the remembered frames, newest first; count when absent.
  static std::size_t Find(const StationMemory& mem, std::uint64_t key);
  // The MNs are spread over shards, each with its own lock and share of the
  // station cap.
  using MemoryList = std::list<StationMemory>;
  struct Shard {
    std::mutex mu;
    MemoryList lru;                                                   // most recently used first
    std::unordered_map<std::string_view, MemoryList::iterator> byMn;  // keys: lru's
    std::uint64_t forgotten = 0;  // memories dropped for room: slots before are void
  };
  Shard& ShardOf(std::string_view mn);
  // The memory of `mn`, found (and made the most recent) or entered; null
  // when `mn` is not remembered and `enter` is false. sh.mu held.
  StationMemory* MemoryOf(Shard& sh, std::string_view mn, bool enter, Slot& slot);
  Seen ClaimLocked(StationMemory& mem, const Print& print);
  static void SettleLocked(StationMemory& mem, const Print& print, bool stored);

  const Limits limits_;
  const std::size_t perShardStations_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

class FrameDedup::Slot {
 public:
  Slot() = default;

 private:
  friend class FrameDedup;
  const FrameDedup* owner_ = nullptr;
  std::uint64_t forgotten_ = 0;
  MemoryList::iterator memory_;
};

}  // namespace hj::station
