#include "runtime/metrics/metrics.h"

#include <chrono>

#include <algorithm>

namespace hj::metrics {

void Histogram::Observe(double seconds) {
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sumMicros_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6),
                       std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Get() const {
  Snapshot s;
  for (size_t i = 0; i < buckets_.size(); ++i)
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  s.count = count_.load(std::memory_order_relaxed);
  s.sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Registry& M() {
  static Registry r;
  return r;
}

// The table is bounded by the number of configured stations that report; an
// MN that no device is configured for is still counted, so cap the entries.
constexpr size_t kMaxStations = 100000;

void Stations::Packet(const std::string& mn, const std::string& remote, std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  auto it = byMn_.find(mn);
  if (it == byMn_.end()) {
    if (byMn_.size() >= kMaxStations) return;
    it = byMn_.emplace(mn, StationInfo{}).first;
  }
  if (it->second.remote != remote) it->second.remote = remote;
  ++it->second.packets;
  it->second.lastPacketMs = nowMs;
}

void Stations::Failure(const std::string& mn, const std::string& remote, const std::string& err) {
  std::lock_guard lk(mu_);
  auto it = byMn_.find(mn);
  if (it == byMn_.end()) {
    if (byMn_.size() >= kMaxStations) return;
    it = byMn_.emplace(mn, StationInfo{}).first;
  }
  it->second.remote = remote;
  it->second.lastError = err;
}

std::map<std::string, StationInfo> Stations::Snapshot() const {
  std::lock_guard lk(mu_);
  return byMn_;
}

Stations& StationTable() {
  static Stations s;
  return s;
}

}  // namespace hj::metrics
