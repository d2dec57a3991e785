#include "station/session/frame_dedup.h"

#include <algorithm>
#include <functional>

namespace hj::station {

namespace {

constexpr std::size_t kShards = 16;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FrameDedup::FrameDedup(Limits limits)
    : limits_(limits),
      perShardStations_(std::max<std::size_t>(1, (limits.maxStations + kShards - 1) / kShards)) {
  shards_.reserve(kShards);
  for (std::size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

FrameDedup::Print FrameDedup::PrintOf(std::string_view frame) {
  return Print{std::hash<std::string_view>{}(frame), frame.size()};
}

FrameDedup::Shard& FrameDedup::ShardOf(std::string_view mn) {
  return *shards_[std::hash<std::string_view>{}(mn) % kShards];
}

FrameDedup::StationMemory* FrameDedup::MemoryOf(Shard& sh, std::string_view mn, bool enter,
                                                Slot* slot) {
  MemoryList::iterator it;
  if (slot && slot->owner_ == this && slot->forgotten_ == sh.forgotten) {
    it = slot->memory_;
  } else if (auto found = sh.byMn.find(mn); found != sh.byMn.end()) {
    it = found->second;
  } else {
    if (!enter) return nullptr;
    if (sh.lru.size() >= perShardStations_) {
      sh.byMn.erase(sh.lru.back().mn);
      sh.lru.pop_back();
      ++sh.forgotten;
    }
    sh.lru.push_front(StationMemory{std::string(mn), {}});
    it = sh.lru.begin();
    sh.byMn.emplace(it->mn, it);
  }
  if (it != sh.lru.begin()) sh.lru.splice(sh.lru.begin(), sh.lru, it);
  if (slot) {
    slot->owner_ = this;
    slot->forgotten_ = sh.forgotten;
    slot->memory_ = it;
  }
  return &*it;
}

FrameDedup::Seen FrameDedup::ClaimLocked(StationMemory& mem, const Print& print) {
  const std::int64_t now = SteadyMs();
  const std::int64_t window = limits_.window.count();
  while (!mem.entries.empty() && now - mem.entries.front().atMs >= window) mem.entries.pop_front();
  for (auto e = mem.entries.rbegin(); e != mem.entries.rend(); ++e)
    if (e->print == print) return e->stored ? Seen::Stored : Seen::InFlight;
  mem.entries.push_back(Entry{print, now, false});
  if (mem.entries.size() > limits_.perStation) mem.entries.pop_front();
  return Seen::New;
}

void FrameDedup::SettleLocked(StationMemory& mem, const Print& print, bool stored) {
  std::deque<Entry>& entries = mem.entries;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->print != print || e->stored) continue;
    if (stored)
      e->stored = true;
    else
      entries.erase(std::next(e).base());
    return;
  }
}

FrameDedup::Seen FrameDedup::Claim(std::string_view mn, std::string_view frame) {
  const Print print = PrintOf(frame);
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  StationMemory* mem = MemoryOf(sh, mn, true, nullptr);
  return ClaimLocked(*mem, print);
}

FrameDedup::Seen FrameDedup::Claim(std::string_view mn, const Print& print, Slot& slot) {
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  StationMemory* mem = MemoryOf(sh, mn, true, &slot);
  return ClaimLocked(*mem, print);
}

void FrameDedup::Settle(std::string_view mn, std::string_view frame, bool stored) {
  const Print print = PrintOf(frame);
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  if (StationMemory* mem = MemoryOf(sh, mn, false, nullptr)) SettleLocked(*mem, print, stored);
}

void FrameDedup::Settle(std::string_view mn, const Print& print, bool stored, Slot& slot) {
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  if (StationMemory* mem = MemoryOf(sh, mn, false, &slot)) SettleLocked(*mem, print, stored);
}

std::size_t FrameDedup::Stations() const {
  std::size_t n = 0;
  for (const auto& sh : shards_) {
    std::lock_guard l(sh->mu);
    n += sh->lru.size();
  }
  return n;
}

}  // namespace hj::station
