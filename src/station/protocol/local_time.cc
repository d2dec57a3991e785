// Local time conversion with a per-thread cache of zone offsets by hour of
// wall time. localtime_r takes a process-wide lock in the C library, so the
// hot path avoids it: an hour whose offset is the same at its ends, and at its
// ends shifted by that offset, converts with a subtraction (zone rules never
// change the clock twice within an hour, so such an hour holds no change).
#include <time.h>

#include <array>
#include <atomic>

#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace hj::protocol {

namespace {

std::atomic<std::uint64_t> gZoneGeneration{1};

std::int64_t OffsetAt(std::int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct HourEntry {
  std::uint64_t generation = 0;  // 0: empty
  std::int64_t hour = 0;
  std::int64_t offset = 0;
};

// Consecutive hours land in distinct slots: ten days of wall time stay cached.
constexpr std::size_t kCacheSlots = 256;
thread_local std::array<HourEntry, kCacheSlots> tCache;

std::int64_t Uncached(std::int64_t local) {
  std::int64_t off = OffsetAt(local);
  std::int64_t other = OffsetAt(local - off);
  if (other != off) off = other;
  return local - off;
}

}  // namespace

namespace detail {

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t LocalToUnix(std::int64_t local) {
  const std::uint64_t gen = gZoneGeneration.load(std::memory_order_relaxed);
  const std::int64_t hour = FloorDiv(local, 3600);
  HourEntry& e = tCache[static_cast<std::uint64_t>(hour) % kCacheSlots];
  if (e.generation == gen && e.hour == hour) return local - e.offset;

  const std::int64_t a = hour * 3600;
  const std::int64_t b = a + 3599;
  const std::int64_t c = OffsetAt(a);
  if (OffsetAt(b) == c && OffsetAt(a - c) == c && OffsetAt(b - c) == c) {
    e = HourEntry{gen, hour, c};
    return local - c;
  }
  return Uncached(local);
}

}  // namespace detail

void ReloadLocalTimeZone() {
  tzset();
  gZoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hj::protocol
