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

FrameDedup::Seen FrameDedup::Claim(std::string_view mn, std::string_view frame) {
  const Print print = PrintOf(frame);
  const std::int64_t now = SteadyMs();
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  StationMemory* mem = nullptr;
  if (auto it = sh.byMn.find(mn); it != sh.byMn.end()) {
    sh.lru.splice(sh.lru.begin(), sh.lru, it->second);
    mem = &*it->second;
    const std::int64_t window = limits_.window.count();
    while (!mem->entries.empty() && now - mem->entries.front().atMs >= window)
      mem->entries.pop_front();
    for (auto e = mem->entries.rbegin(); e != mem->entries.rend(); ++e)
      if (e->print == print) return e->stored ? Seen::Stored : Seen::InFlight;
  } else {
    if (sh.lru.size() >= perShardStations_) {
      sh.byMn.erase(sh.lru.back().mn);
      sh.lru.pop_back();
    }
    sh.lru.push_front(StationMemory{std::string(mn), {}});
    mem = &sh.lru.front();
    sh.byMn.emplace(mem->mn, sh.lru.begin());
  }
  mem->entries.push_back(Entry{print, now, false});
  if (mem->entries.size() > limits_.perStation) mem->entries.pop_front();
  return Seen::New;
}

void FrameDedup::Settle(std::string_view mn, std::string_view frame, bool stored) {
  const Print print = PrintOf(frame);
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  auto it = sh.byMn.find(mn);
  if (it == sh.byMn.end()) return;  // forgotten meanwhile
  std::deque<Entry>& entries = it->second->entries;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->print != print || e->stored) continue;
    if (stored)
      e->stored = true;
    else
      entries.erase(std::next(e).base());
    return;
  }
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
