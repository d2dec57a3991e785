/*
 * Checks station settings and keeps the process-wide limits and buffer accounting that connections
 * share. The timeouts sit behind a mutex, while the budget is mirrored in an atomic so that
 * reserving bytes takes no lock. Each successful reservation must be matched by a release of the
 * same size, or the budget shrinks for good. Freed bytes are counted separately and only decide
 * when the heap is trimmed.
 */
#include "station/server/limits.h"

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "station/server/io_runtime.h"

namespace hj::station {

namespace {

std::mutex limitsMu;
ConnectionLimits limits;  // guarded by limitsMu
// Copy of limits.bufferBudget, written by SetConnectionLimits while it holds limitsMu and read
// without the lock.
std::atomic<std::int64_t> budget{kDefaultBufferBudget};
std::atomic<std::int64_t> inUse{0};
std::atomic<std::size_t> freedSinceTrim{0};

}  // namespace

// Stops at the first setting that fails, so one call reports one error even if several are wrong.
Status CheckStationSettings(const config::Station& s) {
  const struct {
    const char* name;
    std::chrono::nanoseconds value;
    // What 0 means for this setting, appended to the error text.
    const char* zero;
  } durations[] = {
      {"station.frameTimeout", s.FrameTimeout, "0 表示不限制"},
      {"station.idleTimeout", s.IdleTimeout, "0 表示不限制"},
      {"station.dedupWindow", s.DedupWindow, "0 表示不去重"},
      {"station.maxClockSkew", s.MaxClockSkew, "0 表示不按偏差校时"},
      {"station.refill.after", s.RefillAfter, "0 表示不补采"},
      {"station.readTick", s.ReadTick, "0 表示立即读取"},
  };
  for (const auto& d : durations) {
    if (d.value.count() < 0)
      return Error(fmt::format("配置错误: {}={} 不能为负数 ({})", d.name,
                               config::FormatDuration(d.value), d.zero));
  }
  if (s.DedupPerStation < 0)
    return Error(fmt::format("配置错误: station.dedupPerStation={} 不能为负数 (0 表示不去重)",
                             s.DedupPerStation));
  // SetIoThreads would silently clamp a count outside this range; here it becomes an error
  // instead.
  if (s.IoThreads < 0 || s.IoThreads > kMaxIoThreads)
    return Error(fmt::format("配置错误: station.ioThreads={} 必须在 0 到 {} 之间 (0 表示自动)",
                             s.IoThreads, kMaxIoThreads));
  if (s.BufferBudget <= 0)
    return Error(fmt::format("配置错误: station.bufferBudget={} 必须大于 0", s.BufferBudget));
  // Unlike the timeouts in the table, zero is refused here: it does not mean "off".
  if (s.CommandTimeout <= std::chrono::nanoseconds::zero())
    return Error("配置错误: station.commandTimeout 必须大于 0");
  if (s.CommandRetries < 0 || s.CommandRetries > 100)
    return Error("配置错误: station.commandRetries 必须在 0 到 100 之间");
  if (s.CommandExecTimeout <= std::chrono::nanoseconds::zero())
    return Error("配置错误: station.commandExecTimeout 必须大于 0");
  if (s.TimeSyncInterval <= std::chrono::nanoseconds::zero())
    return Error(fmt::format("配置错误: station.timeSyncInterval={} 必须大于 0",
                             config::FormatDuration(s.TimeSyncInterval)));
  if (s.RefillMaxWindow < std::chrono::seconds(1))
    return Error(fmt::format("配置错误: station.refill.maxWindow={} 不能小于 1s",
                             config::FormatDuration(s.RefillMaxWindow)));
  if (s.RefillConcurrency < 1 || s.RefillConcurrency > 10000)
    return Error(fmt::format("配置错误: station.refill.concurrency={} 必须在 1 到 10000 之间",
                             s.RefillConcurrency));
  return OkStatus();
}

// Out-of-range values are replaced in the stored copy, so GetConnectionLimits returns what is in
// effect. Lowering the budget takes nothing back: new reservations fail until enough is released.
void SetConnectionLimits(const ConnectionLimits& l) {
  std::lock_guard g(limitsMu);
  limits = l;
  if (limits.bufferBudget <= 0) limits.bufferBudget = kDefaultBufferBudget;
  if (limits.frameTimeout.count() < 0) limits.frameTimeout = {};
  if (limits.idleTimeout.count() < 0) limits.idleTimeout = {};
  budget.store(limits.bufferBudget);
}

ConnectionLimits GetConnectionLimits() {
  std::lock_guard g(limitsMu);
  return limits;
}

// Adds first and undoes on failure, so concurrent callers cannot together be granted more than the
// budget. With 90 of 100 in use, asking for 20 gives 110 and is taken back; a request for 5 in
// that instant may be refused too.
bool ReserveBufferBytes(std::int64_t bytes) {
  const std::int64_t after = inUse.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (after <= budget.load(std::memory_order_relaxed)) return true;
  inUse.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void ReleaseBufferBytes(std::int64_t bytes) {
  inUse.fetch_sub(bytes, std::memory_order_relaxed);
}

std::int64_t BufferBytesInUse() {
  return inUse.load(std::memory_order_relaxed);
}

std::int64_t BufferBudget() {
  return budget.load(std::memory_order_relaxed);
}

void NoteFreedBytes(std::size_t bytes) {
  freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

bool TrimFreedMemory(std::size_t threshold) {
  if (freedSinceTrim.load(std::memory_order_relaxed) < threshold) return false;
  // Reset before the trim, so bytes noted while malloc_trim runs count towards the next one.
  freedSinceTrim.store(0, std::memory_order_relaxed);
  // Free chunks stay with the allocator's arenas (a burst of connections
  // leaves them scattered between live ones); this returns their pages.
  malloc_trim(0);
  return true;
}

// Only differences between two results mean anything, as the clock is not wall time. 12 s and
// 345,678,901 ns give 12,345.
std::int64_t CoarseNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace hj::station
