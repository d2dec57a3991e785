#include "runtime/app/value_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace hj::app {

std::size_t ValueCache::Device::FindLocked(std::string_view tag, std::size_t hint) const {
  const std::size_t n = values_.size();
  if (hint < n && values_[hint].first == tag) return hint;
  if (!index_.empty()) {
    auto it = index_.find(tag);
    return it == index_.end() ? n : it->second;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = hint + k;
    if (i >= n) i -= n;
    if (values_[i].first == tag) return i;
  }
  return n;
}

std::optional<double> ValueCache::Device::Load(std::string_view tag, std::size_t& hint) const {
  std::lock_guard lk(mu_);
  const std::size_t i = FindLocked(tag, hint);
  if (i == values_.size()) return std::nullopt;
  hint = i;
  return values_[i].second;
}

void ValueCache::Device::Store(std::string_view tag, double v, std::size_t& hint) {
  std::lock_guard lk(mu_);
  std::size_t i = FindLocked(tag, hint);
  if (i == values_.size()) {
    values_.emplace_back(std::string(tag), v);
    if (values_.size() == kIndexFrom) {
      for (std::size_t k = 0; k < values_.size(); ++k) index_.emplace(values_[k].first, k);
    } else if (values_.size() > kIndexFrom) {
      index_.emplace(values_.back().first, i);
    }
  } else {
    values_[i].second = v;
  }
  hint = i + 1;  // the next tag of the point is usually the next entry
}

std::size_t ValueCache::Device::Size() const {
  std::lock_guard lk(mu_);
  return values_.size();
}

const std::string& ValueCache::KeyOf(std::string_view table, std::string_view device) {
  thread_local std::string key;
  key.assign(table).push_back('\0');
  key.append(device);
  return key;
}

namespace {
std::atomic<std::uint64_t> nextCacheId{1};

// Each thread remembers where it last found the devices it publishes: a
// small two-way set-associative table, kept warm by the thread's own use,
// instead of a search of the shared map (its buckets, nodes and keys spread
// over the heap, under a shard's lock) for every point. Two ways to a cache
// line: with one, a fifth of a thread's 500 stations shared a place with
// another and pushed each other out at every frame.
struct Memo {
  std::uint64_t cache = 0;  // ValueCache::id_; 0: empty
  std::size_t hash = 0;
  ValueCache::Device* device = nullptr;
};
struct alignas(64) MemoSet {
  Memo way[2];  // way[0] the more recently used
};
constexpr std::size_t kMemoSets = 2048;  // 128 KiB per publishing thread
}  // namespace

ValueCache::ValueCache() : id_(nextCacheId.fetch_add(1, std::memory_order_relaxed)) {}

ValueCache::Device& ValueCache::Of(std::string_view table, std::string_view device) {
  const std::string& key = KeyOf(table, device);
  const std::size_t hash = StringHash{}(key);
  thread_local std::unique_ptr<MemoSet[]> memo;
  if (!memo) memo = std::make_unique<MemoSet[]>(kMemoSets);
  MemoSet& set = memo[hash % kMemoSets];
  // Devices live as long as their cache, so an entry of this cache is valid;
  // the key is compared as well, the hash alone could be shared.
  auto holds = [&](const Memo& m) {
    return m.cache == id_ && m.hash == hash && m.device->key_ == key;
  };
  if (holds(set.way[0])) return *set.way[0].device;
  if (holds(set.way[1])) {
    std::swap(set.way[0], set.way[1]);
    return *set.way[0].device;
  }
  Device* d;
  {
    Shard& s = shards_[hash % kShards];
    std::lock_guard lk(s.mu);
    auto it = s.devices.find(key);
    if (it == s.devices.end()) {
      it = s.devices.emplace(key, std::make_unique<Device>()).first;
      it->second->key_ = key;
    }
    d = it->second.get();
  }
  set.way[1] = set.way[0];
  set.way[0] = Memo{id_, hash, d};
  return *d;
}

std::optional<double> ValueCache::Load(std::string_view table, std::string_view device,
                                       std::string_view tag) const {
  const std::string& key = KeyOf(table, device);
  const Device* d = nullptr;
  {
    const Shard& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    if (auto it = s.devices.find(key); it != s.devices.end()) d = it->second.get();
  }
  return d ? d->Load(tag) : std::nullopt;
}

std::size_t ValueCache::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lk(s.mu);
    for (const auto& [key, d] : s.devices) n += d->Size();
  }
  return n;
}

}  // namespace hj::app
