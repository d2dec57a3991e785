#include "runtime/app/value_cache.h"

#include <mutex>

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

ValueCache::Device& ValueCache::Of(std::string_view table, std::string_view device) {
  const std::string& key = KeyOf(table, device);
  Shard& s = ShardOf(key);
  std::lock_guard lk(s.mu);
  auto it = s.devices.find(key);
  if (it == s.devices.end()) it = s.devices.emplace(key, std::make_unique<Device>()).first;
  return *it->second;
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
