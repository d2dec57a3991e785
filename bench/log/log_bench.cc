// Logger costs: JSON records with six context fields written to a file, and
// the price of a debug record below the threshold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/log/logger.h"
#include "runtime/log/rotating_file.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("hj_bench_log_" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("hj_bench_log_" + std::to_string(::getpid())));
    });
    return p;
  }();
  return d;
}

// Six context fields: logType, service, module, projectId, group, table.
hj::Context SixFields() {
  return hj::Context().WithModule("设备上传报文").WithGroup("group-1").WithTable("table-1");
}

void InitFileLogger(hj::log::LogLevel level) {
  hj::log::Config cfg;
  cfg.Level = level;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = (BenchDir() / "bench.log").string();
  cfg.RotationSize = 64;  // MiB; rotation and gzip run as in production
  cfg.RotationCount = 1;
  cfg.syslog = {"project-1-service-1-driver-1", "project-1"};
  hj::log::InitLogger(cfg);
}

// One derived logger, many records (the usual shape of a connection's task).
void BM_JsonRecordSixFieldsToFile(benchmark::State& state) {
  if (state.thread_index() == 0) InitFileLogger(hj::log::InfoLevel);
  hj::log::Logger l = hj::log::WithContext(SixFields());
  std::int64_t i = 0;
  for (auto _ : state) {
    l.Infof("收到报文 mn={} cn={} seq={}", "88888880000001", 2011, i++);
  }
  state.SetItemsProcessed(state.iterations());
}
// items_per_second: per CPU second of the writing thread (write() included)
// for one thread; per wall-clock second for two.
BENCHMARK(BM_JsonRecordSixFieldsToFile);
BENCHMARK(BM_JsonRecordSixFieldsToFile)->Threads(2)->UseRealTime();

// Deriving from the context for every record (WithContext(ctx).Errorf(...)).
void BM_JsonRecordDerivedPerRecord(benchmark::State& state) {
  InitFileLogger(hj::log::InfoLevel);
  hj::Context ctx = SixFields();
  std::int64_t i = 0;
  for (auto _ : state) {
    hj::log::WithContext(ctx).Errorf("发送实时数据失败: {}", i++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRecordDerivedPerRecord);

// A debug record below the threshold through a derived logger.
void BM_DebugBelowThresholdDerived(benchmark::State& state) {
  InitFileLogger(hj::log::InfoLevel);
  hj::log::Logger l = hj::log::WithContext(SixFields());
  std::int64_t i = 0;
  for (auto _ : state) {
    if (l.IsLevelEnabled(hj::log::DebugLevel)) l.Debugf("point {} {}", i, "x");
    l.Debugf("point {} {}", i++, "x");
  }
}
BENCHMARK(BM_DebugBelowThresholdDerived);

// The same through the package-level operations on the default logger.
void BM_DebugBelowThresholdPackage(benchmark::State& state) {
  InitFileLogger(hj::log::InfoLevel);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (hj::log::IsLevelEnabled(hj::log::DebugLevel)) hj::log::Debugf("point {}", i);
    hj::log::Debugf("point {} {}", i++, "x");
  }
}
BENCHMARK(BM_DebugBelowThresholdPackage);

void BM_DebugContextBelowThreshold(benchmark::State& state) {
  InitFileLogger(hj::log::InfoLevel);
  hj::Context ctx = SixFields();
  hj::log::Logger d = hj::log::Default();
  std::int64_t i = 0;
  for (auto _ : state) d.DebugContext(ctx, "point {}", i++);
}
BENCHMARK(BM_DebugContextBelowThreshold);

}  // namespace

BENCHMARK_MAIN();
