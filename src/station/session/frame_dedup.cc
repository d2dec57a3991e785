/*
 * Tells whether a station's frame is new, still being stored or already stored, from a bounded
 * memory per MN. Claim picks the MN's shard and, under its lock, drops expired entries, looks the
 * frame's key up and enters it when absent. Settle later takes the same path and marks the entry
 * stored or removes it. A New answer needs its Settle: until then repeats are answered InFlight,
 * for as long as the entry is remembered.
 */
#include "station/session/frame_dedup.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The station cap is split over the shards and rounded up, so the total can exceed it: 100
// stations give (100 + 15) / 16 = 7 per shard, 112 in all. A cap of 0 still leaves one per shard.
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

// The slot's iterator is used only while nothing was evicted from the shard since it was filled:
// list iterators survive splicing but not removal. One eviction voids the slots of the whole
// shard, and each is refilled on its next use.
FrameDedup::StationMemory* FrameDedup::MemoryOf(Shard& sh, std::string_view mn, bool enter,
                                                Slot& slot) {
  MemoryList::iterator it;
  if (slot.owner_ == this && slot.forgotten_ == sh.forgotten) {
    it = slot.memory_;
  } else if (auto found = sh.byMn.find(mn); found != sh.byMn.end()) {
    it = found->second;
  } else {
    if (!enter) return nullptr;
    if (sh.lru.size() >= perShardStations_) {
      // The map's key is a view into the list node's mn, so the map entry must go before the node.
      sh.byMn.erase(sh.lru.back().mn);
      sh.lru.pop_back();
      ++sh.forgotten;
    }
    sh.lru.emplace_front();
    it = sh.lru.begin();
    it->mn.assign(mn);
    sh.byMn.emplace(it->mn, it);
  }
  if (it != sh.lru.begin()) sh.lru.splice(sh.lru.begin(), sh.lru, it);
  slot.owner_ = this;
  slot.forgotten_ = sh.forgotten;
  slot.memory_ = it;
  return &*it;
}

std::uint64_t FrameDedup::KeyOf(const Print& p) {
  return p.hash ^ (static_cast<std::uint64_t>(p.size) * 0x9E3779B97F4A7C15ull);
}

void FrameDedup::StationMemory::PopFront() {
  first = At(1);
  --count;
}

// Moves each newer entry one place down, which keeps the order by age that expiry relies on.
void FrameDedup::StationMemory::Erase(std::size_t i) {
  for (; i + 1 < count; ++i) {
    keys[At(i)] = keys[At(i + 1)];
    tags[At(i)] = tags[At(i + 1)];
    meta[At(i)] = meta[At(i + 1)];
  }
  --count;
}

// The limit must be above 0, which ClaimLocked checks. With a limit of 20 the ring grows 8, 16,
// 20.
void FrameDedup::StationMemory::PushBack(std::uint64_t key, std::int64_t atMs, std::size_t limit) {
  if (count == keys.size() && count < limit) {
    // Grows by doubling up to the limit, laid out afresh from the oldest.
    const std::size_t cap = std::min(limit, std::max<std::size_t>(8, 2 * keys.size()));
    std::vector<std::uint64_t> k(cap);
    std::vector<std::uint8_t> t(cap);
    std::vector<Meta> m(cap);
    for (std::size_t i = 0; i < count; ++i) {
      k[i] = keys[At(i)];
      t[i] = tags[At(i)];
      m[i] = meta[At(i)];
    }
    keys.swap(k);
    tags.swap(t);
    meta.swap(m);
    first = 0;
  }
  if (count == keys.size()) PopFront();  // at the limit: the oldest goes
  // On a full ring of 64 with first 0, PopFront leaves first 1 and count 63, so At(63) wraps to 0,
  // the place just freed.
  const std::size_t at = At(count);
  keys[at] = key;
  tags[at] = TagOf(key);
  meta[at] = Meta{atMs, false};
  ++count;
}

// Entries stand in order of arrival, so expiry stops at the first one young enough. A repeat does
// not renew the time: the window runs from the first claim, for frames in flight too.
FrameDedup::Seen FrameDedup::ClaimLocked(StationMemory& mem, const Print& print) {
  const std::int64_t now = SteadyMs();
  const std::int64_t window = limits_.window.count();
  while (mem.count > 0 && now - mem.meta[mem.first].atMs >= window) mem.PopFront();
  const std::uint64_t key = KeyOf(print);
  if (const std::size_t i = Find(mem, key); i < mem.count)
    return mem.meta[mem.At(i)].stored ? Seen::Stored : Seen::InFlight;
  if (limits_.perStation > 0) mem.PushBack(key, now, limits_.perStation);
  return Seen::New;
}

std::size_t FrameDedup::Find(const StationMemory& mem, std::uint64_t key) {
  // A key is remembered at most once, so the first ring position holding it
  // is the one. The tags are compared 16 at a time, over the whole ring: a
  // position outside the remembered frames, or a key that only shares its
  // tag, is passed over.
  const std::uint8_t tag = TagOf(key);
  const std::size_t cap = mem.tags.size();
  const std::uint8_t* const tags = mem.tags.data();
  // In a ring of 8 with first 6, position 1 has rank 1 + 8 - 6 = 3, the fourth oldest. Dropped
  // entries leave their key and tag behind, hence the check of the rank.
  const auto remembered = [&](std::size_t at) {  // its place among the remembered, else count
    const std::size_t i = at >= mem.first ? at - mem.first : at + cap - mem.first;
    return i < mem.count && mem.keys[at] == key ? i : mem.count;
  };
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(static_cast<char>(tag));
  for (; at + 16 <= cap; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + at));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)));
    for (; bits != 0; bits &= bits - 1) {
      const std::size_t i = remembered(at + static_cast<std::size_t>(__builtin_ctz(bits)));
      if (i < mem.count) return i;
    }
  }
#endif
  // Takes what the blocks of 16 leave: all of a ring of 8, the last 4 places of a ring of 20.
  for (; at < cap; ++at) {
    if (tags[at] != tag) continue;
    const std::size_t i = remembered(at);
    if (i < mem.count) return i;
  }
  return mem.count;
}

void FrameDedup::SettleLocked(StationMemory& mem, const Print& print, bool stored) {
  // Claim enters a key only when it is absent: each key is there at most once.
  const std::size_t i = Find(mem, KeyOf(print));
  if (i == mem.count) return;
  StationMemory::Meta& m = mem.meta[mem.At(i)];
  // A failure reported after the frame was stored does not make it forgotten.
  if (m.stored) return;
  if (stored)
    m.stored = true;
  else
    mem.Erase(i);
}

FrameDedup::Seen FrameDedup::Claim(std::string_view mn, std::string_view frame) {
  Slot once;
  return Claim(mn, PrintOf(frame), once);
}

FrameDedup::Seen FrameDedup::Claim(std::string_view mn, const Print& print, Slot& slot) {
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  return ClaimLocked(*MemoryOf(sh, mn, true, slot), print);
}

void FrameDedup::Settle(std::string_view mn, std::string_view frame, bool stored) {
  Slot once;
  Settle(mn, PrintOf(frame), stored, once);
}

void FrameDedup::Settle(std::string_view mn, const Print& print, bool stored, Slot& slot) {
  Shard& sh = ShardOf(mn);
  std::lock_guard l(sh.mu);
  if (StationMemory* mem = MemoryOf(sh, mn, false, slot)) SettleLocked(*mem, print, stored);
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
