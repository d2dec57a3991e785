// Runs the station driver with a counting application so that station-sim
// can load it: prints one JSON line per interval (points, frames, rejects,
// connections, resident memory) and a summary on SIGINT/SIGTERM or after
// --seconds.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "harness_app.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"
#include "sim_packets.h"
#include "station/server/driver.h"

namespace {

// Set by the signal handlers and polled by the loop in main, so the summary is printed on the
// normal path and not inside a handler.
std::atomic<bool> stopRequested{false};

// Log records are counted and dropped: the benchmark measures the server.
class CountingSink : public hj::log::Sink {
 public:
  void Write(std::string_view) override { lines.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> lines{0};
};

// Linux gives VmRSS in kB, so a line with 204800 yields 200. stod skips the blanks before the
// number and stops at the unit. Without the file or the line the result is 0.
double RssMb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 10212, stations = 1000, pollutants = 15;
  std::string mnPattern = "STATION%05d";
  long long mnStart = 1;
  double seconds = 0, interval = 1;
  std::int64_t bufferSize = 0;
  unsigned logLevel = hj::log::InfoLevel;
  CLI::App app{
      "bench_station_server: the station driver with an application that only counts points.\n"
      "Configures one device per station (MN from --mn-pattern, as station-sim names them) with\n"
      "one up2011 -Rtd tag per pollutant, listens on --port and prints a JSON line per interval\n"
      "and a summary at the end (SIGINT/SIGTERM or --seconds)."};
  app.add_option("-p,--port", port, "Port to listen on")->capture_default_str();
  app.add_option("-s,--stations", stations, "Configured stations (devices)")->capture_default_str();
  app.add_option("-k,--pollutants", pollutants, "Tags per device")->capture_default_str();
  app.add_option("--mn-pattern", mnPattern, "MN pattern (one %d)")->capture_default_str();
  app.add_option("--mn-start", mnStart, "Number of the first station")->capture_default_str();
  app.add_option("--seconds", seconds, "Run time; 0: until a signal")->capture_default_str();
  app.add_option("--interval", interval, "Seconds between report lines")->capture_default_str();
  app.add_option("--buffer-size", bufferSize, "Per-connection buffer limit (0: 4096)")
      ->capture_default_str();
  app.add_option("--log-level", logLevel, "Logger level (4 info, 5 debug); records are dropped")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // Tried once with the first number, because BenchConfig dereferences the result of FormatMn
  // without a test. Exit code 2 marks bad usage, 1 a failed start.
  if (!stationsim::FormatMn(mnPattern, mnStart)) {
    std::cerr << "bench_station_server: --mn-pattern needs one %d\n";
    return 2;
  }

  auto sink = std::make_shared<CountingSink>();
  hj::log::Config cfg;
  cfg.Level = logLevel;
  cfg.Format = "json";
  // Installed before the driver is created, so that records from its start are counted too.
  hj::log::InitLoggerWithSink(cfg, sink);
  std::signal(SIGINT, [](int) { stopRequested.store(true); });
  std::signal(SIGTERM, [](int) { stopRequested.store(true); });

  hj::station::bench::CountingApp countingApp;
  auto driver = std::make_shared<hj::station::TcpServerDriver>();
  hj::Context ctx = hj::Context().WithModule("启动驱动");
  std::string config =
      hj::station::bench::BenchConfig(port, stations, pollutants, mnPattern, mnStart, bufferSize);
  // Measured after the configuration text is built and before the driver starts, so the text is
  // already part of the baseline that rssMB is compared with.
  double rssBefore = RssMb();
  auto st = driver->Start(ctx, countingApp, config);
  if (!st.ok()) {
    std::cerr << "bench_station_server: start failed: " << st.error().message() << "\n";
    return 1;
  }
  auto& m = hj::metrics::M();
  // Shared by both kinds of line: pps is the rate of the last interval in one and the peak rate in
  // the other. The counters are read one by one while the server runs, so a line is not an exact
  // snapshot.
  auto line = [&](const char* kind, double t, std::uint64_t points, double pps) {
    std::string out;
    hj::json::Writer w(out);
    w.BeginObject();
    w.Key("kind").String(kind);
    w.Key("seconds").Float64(std::round(t * 10) / 10);
    w.Key("points").Uint(points);
    w.Key("pointsPerSecond").Float64(std::round(pps));
    w.Key("fields").Uint(countingApp.fields.load());
    w.Key("framesReceived").Uint(m.framesReceived.Get());
    w.Key("framesRejected")
        .Uint(m.framesRejectedCrc.Get() + m.framesRejectedEnvelope.Get() +
              m.framesRejectedMalformed.Get() + m.framesRejectedTooLong.Get());
    w.Key("connections").Int(m.stationConnectionsOpen.Get());
    w.Key("accepted").Uint(m.stationConnectionsAccepted.Get());
    std::uint64_t n = countingApp.lagCount.load();
    // The test on n avoids dividing by zero before the first usable lag. Scaling by 10 around the
    // rounding keeps one decimal: 1234 ms over 100 points gives 12.3.
    w.Key("dataTimeLagAvgMs")
        .Float64(n ? std::round(10.0 * countingApp.lagSumMs.load() / n) / 10 : 0);
    w.Key("dataTimeLagMaxMs").Uint(countingApp.lagMaxMs.load());
    // Points over the time from the first to the latest point: the rate at
    // which the server turned packets into points while it had work.
    std::int64_t span = countingApp.lastUs.load() - countingApp.firstUs.load();
    // The span is in microseconds: 2345678 / 1e4 rounds to 235 and prints as 2.35 seconds.
    w.Key("busySeconds").Float64(std::round(span / 1e4) / 100);
    // A single point has equal first and latest times, so the span is 0 and the rate is reported
    // as 0. 50000 points over 2500000 microseconds give 20000.
    w.Key("busyPointsPerSecond")
        .Float64(span > 0 ? std::round(countingApp.points.load() / (span / 1e6)) : 0);
    w.Key("rssMB").Float64(std::round(RssMb() * 10) / 10);
    w.Key("rssBeforeStartMB").Float64(std::round(rssBefore * 10) / 10);
    w.Key("logLines").Uint(sink->lines.load());
    w.EndObject();
    std::cout << out << std::endl;
  };
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::uint64_t lastPoints = 0;
  std::uint64_t peakPps = 0;
  while (!stopRequested.load()) {
    // This step sets how soon a signal or the end of --seconds is noticed, and no interval can be
    // shorter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = std::chrono::steady_clock::now();
    double t = std::chrono::duration<double>(now - start).count();
    // Leaves before the interval check, so points of the last, unreported stretch appear only in
    // the summary.
    if (seconds > 0 && t >= seconds) break;
    double dt = std::chrono::duration<double>(now - last).count();
    if (dt >= interval) {
      std::uint64_t p = countingApp.points.load();
      // Divides by the measured time, not by --interval, so a late wake-up does not inflate the
      // rate: 20600 points in 1.03 s give 20000.
      double pps = (p - lastPoints) / dt;
      // Only reported intervals feed the peak; a run that ends before the first one has a summary
      // rate of 0.
      peakPps = std::max<std::uint64_t>(peakPps, static_cast<std::uint64_t>(pps));
      line("interval", t, p, pps);
      lastPoints = p;
      last = now;
    }
  }
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Printed ahead of Stop, so the connection count and memory are those of the running server.
  line("summary", t, countingApp.points.load(), static_cast<double>(peakPps));
  (void)driver->Stop(ctx, countingApp);
  std::fflush(stdout);
  // Ends the process without running destructors, so no thread still alive can meet a destroyed
  // object; stdio buffers may not be written out either, hence the flush before it.
  std::_Exit(0);
}
