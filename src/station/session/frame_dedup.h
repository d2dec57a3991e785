// Memory of the frames recently stored per station, so that a frame the
// station sends again (it missed our answer and retransmits the same bytes)
// is not published a second time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Looks the bytes of `frame` from `mn` up. Thread-safe.
  Seen Claim(std::string_view mn, std::string_view frame);
  // Ends the claim of a New frame: kept as stored when `stored`, forgotten
  // otherwise (its retransmission is then published).
  void Settle(std::string_view mn, std::string_view frame, bool stored);

  // MNs remembered.
  std::size_t Stations() const;

 private:
  // Frames are remembered by a 64-bit hash and their length.
  struct Print {
    std::uint64_t hash = 0;
    std::size_t size = 0;
    bool operator==(const Print&) const = default;
  };
  static Print PrintOf(std::string_view frame);
  struct Entry {
    Print print;
    std::int64_t atMs = 0;  // steady clock
    bool stored = false;
  };
  struct StationMemory {
    std::string mn;
    std::deque<Entry> entries;  // oldest first
  };
  // The MNs are spread over shards, each with its own lock and share of the
  // station cap.
  struct Shard {
    std::mutex mu;
    std::list<StationMemory> lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<StationMemory>::iterator> byMn;  // keys: lru's
  };
  Shard& ShardOf(std::string_view mn);

  const Limits limits_;
  const std::size_t perShardStations_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace hj::station
