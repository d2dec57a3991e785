// An application that only counts what the station server hands it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "runtime/contract/driver.h"

namespace hj::station::bench {

// The counters are atomics, so WritePoints can run on several threads without a lock while main
// reads them for its reports. Relaxed order is enough because each counter stands alone; a reader
// may see a point counted before its fields.
class CountingApp : public App {
 public:
  Status WritePoints(const Context&, const Point& p) override {
    points.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t mono = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
    std::int64_t none = 0;
    // Zero stands for "no point yet": the exchange succeeds only while firstUs is 0, so later
    // points leave the first time in place.
    firstUs.compare_exchange_strong(none, mono, std::memory_order_relaxed);
    lastUs.store(mono, std::memory_order_relaxed);
    fields.fetch_add(p.Fields.size(), std::memory_order_relaxed);
    // Latency of the data time, for packets stamped with a recent DataTime.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::int64_t lag = now - p.UnixTime;
    // Only lags from 0 to 599999 ms enter the statistics. A point stamped in the future, or ten
    // minutes old or more, still counts in points and fields.
    if (lag >= 0 && lag < 600000) {
      lagSumMs.fetch_add(static_cast<std::uint64_t>(lag), std::memory_order_relaxed);
      lagCount.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t prev = lagMaxMs.load(std::memory_order_relaxed);
      // A failed exchange reloads prev, so the loop ends once this lag is stored or another
      // thread's is at least as large. With lag 70 and prev 40, a rival 90 makes the exchange
      // fail, prev becomes 90 and the loop stops.
      while (static_cast<std::uint64_t>(lag) > prev &&
             !lagMaxMs.compare_exchange_weak(prev, static_cast<std::uint64_t>(lag))) {
      }
    }
    return OkStatus();
  }

  std::atomic<std::uint64_t> points{0}, fields{0};
  std::atomic<std::uint64_t> lagSumMs{0}, lagCount{0}, lagMaxMs{0};
  // Steady-clock microseconds of the first and the latest point.
  std::atomic<std::int64_t> firstUs{0}, lastUs{0};

  Status FindDevice(const Context&, const std::string&, const std::string&,
                    nlohmann::json&) override {
    // An error, because a success would leave the caller with an output document that was never
    // filled.
    return Error("not supported");
  }
  std::string GetProjectId() override { return "bench"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  Status RunLog(const Context&, const hj::Log&) override { return OkStatus(); }
  // main calls the driver's Start itself, so this entry point has nothing to run and ends the
  // process if reached.
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, nlohmann::json>&) override {
    return OkStatus();
  }
  Status WriteEvent(const Context&, const Event&) override { return OkStatus(); }
  Status WriteWarning(const Context&, const Warn&) override { return OkStatus(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const WarnRecovery&) override {
    return OkStatus();
  }
};

// The start configuration of `stations` stations named by `mnPattern` from
// `mnStart`, one device each, with one up2011 -Rtd tag per pollutant.
std::string BenchConfig(int port, int stations, int pollutants, const std::string& mnPattern,
                        long long mnStart, std::int64_t bufferSize);

}  // namespace hj::station::bench
