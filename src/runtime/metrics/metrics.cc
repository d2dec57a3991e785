/*
 * Counts latencies in histograms and keeps a table of per-station figures. Histograms and counters
 * work with relaxed atomics alone, while the station table sits behind one mutex. Calls that
 * record a frame or failure take the lock, let Entry find or create the MN's figures and change
 * them in place; Snapshot and Rows copy figures out under the same lock. An MN is either in the
 * configured map or in the bounded unknown map, and SetConfigured moves it from the second to the
 * first.
 */
#include "runtime/metrics/metrics.h"

#include <chrono>

#include <algorithm>

namespace hj::metrics {

void Histogram::Observe(double seconds) {
  // Bounds are inclusive: 0.005 s stops at index 3 (bound 0.005), while 12 s passes all 14 bounds
  // and lands in the extra last bucket.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds so that one integer add suffices; 0.25 s adds 250000.
  // Negative input adds 0, since converting a negative double to an unsigned integer is undefined.
  sumMicros_.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6),
                       std::memory_order_relaxed);
}

// The loads are separate, so an Observe running meanwhile may show up in a bucket but not yet in
// count or sum.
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

namespace {
std::string CutError(std::string_view err) {
  if (err.size() <= Stations::kMaxErrorBytes) return std::string(err);
  // Leaves room for the dots: a 300-byte ASCII text keeps 253 bytes and ends up 256 long. If byte
  // 253 is the third of a three-byte character, the cut moves back to 251.
  std::size_t n = Stations::kMaxErrorBytes - 3;
  // Back to the start of a UTF-8 sequence, so that no character is split.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(err[n]) & 0xC0) == 0x80; ++k) --n;
  std::string out(err.substr(0, n));
  out += "...";
  return out;
}
}  // namespace

StationInfo& Stations::Entry(std::string_view mn) {
  if (auto c = configured_.find(mn); c != configured_.end()) {
    c->second.reported = true;
    return c->second.info;
  }
  auto it = unknown_.find(mn);
  if (it != unknown_.end()) {
    // Splicing relinks the node without copying it, so the stored pos stays valid.
    recency_.splice(recency_.begin(), recency_, it->second.pos);
    return it->second.info;
  }
  if (unknown_.size() >= kMaxUnknown) {
    // The map entry goes first, because its key is read from the list's last element.
    unknown_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.emplace_front(mn);
  return unknown_.emplace(recency_.front(), Unknown{StationInfo{}, recency_.begin()})
      .first->second.info;
}

StationInfo& Stations::Entry(Handle& h, std::string_view mn) {
  if (h.where_ && h.Holds(this, generation_, mn)) return *h.where_;
  if (auto c = configured_.find(mn); c != configured_.end()) {
    c->second.reported = true;
    h.Fill(this, generation_, mn, &c->second.info);
    return c->second.info;
  }
  // An unknown MN's entry can be evicted by a later call, so no pointer to it may stay in the
  // handle.
  h.Clear();
  return Entry(mn);
}

namespace {
void CountPacket(StationInfo& s, const std::string& remote, std::int64_t nowMs) {
  if (s.remote != remote) s.remote = remote;
  ++s.packets;
  s.lastPacketMs = nowMs;
}
}  // namespace

void Stations::Packet(std::string_view mn, const std::string& remote, std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  CountPacket(Entry(mn), remote, nowMs);
}

void Stations::Packet(Handle& h, std::string_view mn, const std::string& remote,
                      std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  CountPacket(Entry(h, mn), remote, nowMs);
}

void Stations::Failure(std::string_view mn, const std::string& remote, std::string_view err) {
  // Cut before locking, so that the copy does not lengthen the time the table is held.
  std::string cut = CutError(err);
  std::lock_guard lk(mu_);
  StationInfo& s = Entry(mn);
  s.remote = remote;
  s.lastError = std::move(cut);
}

void Stations::SetConfigured(const std::vector<std::string>& mns) {
  std::lock_guard lk(mu_);
  // Handles point into the map that is replaced below; the new generation stops Entry from using
  // them.
  ++generation_;
  StringMap<Configured> next;
  for (const std::string& mn : mns) {
    auto [slot, added] = next.try_emplace(mn);
    // A second pass would overwrite the slot with the old entry, whose contents have already been
    // moved out.
    if (!added) continue;  // listed twice
    // MNs configured before keep what was seen of them; an unknown MN that
    // becomes configured brings its figures along.
    if (auto c = configured_.find(mn); c != configured_.end()) {
      slot->second = std::move(c->second);
    } else if (auto u = unknown_.find(mn); u != unknown_.end()) {
      slot->second.reported = true;
      slot->second.info = std::move(u->second.info);
      // The list node must go before the map entry that holds its iterator.
      recency_.erase(u->second.pos);
      unknown_.erase(u);
    }
  }
  configured_ = std::move(next);
}

std::map<std::string, StationInfo> Stations::Snapshot() const {
  std::lock_guard lk(mu_);
  std::map<std::string, StationInfo> out;
  for (const auto& [mn, c] : configured_)
    if (c.reported) out.emplace(mn, c.info);
  for (const auto& [mn, u] : unknown_) out.emplace(mn, u.info);
  return out;
}

// Searches the maps directly instead of through Entry, so a disconnect neither creates an entry
// nor refreshes recency. The count stops at 0, which matters when the entry was evicted and
// started afresh while the connection was open.
void Stations::Disconnected(const std::string& mn) {
  std::lock_guard lk(mu_);
  StationInfo* s = nullptr;
  if (auto it = configured_.find(mn); it != configured_.end()) s = &it->second.info;
  if (auto it = unknown_.find(mn); it != unknown_.end()) s = &it->second.info;
  if (s && s->connections > 0) --s->connections;
}

std::vector<Stations::Row> Stations::Rows() const {
  std::lock_guard lk(mu_);
  std::vector<Row> out;
  out.reserve(configured_.size() + unknown_.size());
  // An MN configured that never reported has empty figures.
  for (const auto& [mn, c] : configured_) out.push_back(Row{mn, c.info, true});
  for (const auto& [mn, u] : unknown_) out.push_back(Row{mn, u.info, false});
  std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.mn < b.mn; });
  return out;
}

Stations& StationTable() {
  static Stations s;
  return s;
}

}  // namespace hj::metrics
