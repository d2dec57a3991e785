// The platform side of bench/commands.sh: a platform-sim service that starts
// the driver with N station devices, then measures
//   - the round trip of CN 1011 (read a station's clock) through the platform
//     link, the driver and a station-sim data logger and back: p50/p99/max
//     of R sequential Run requests, over the stations in turn;
//   - one BatchRun of CN 1012 (set the clock) to all N stations: the time
//     until its reply, how many succeeded, and the driver's CPU seconds
//     spent meanwhile (from /proc/<pid>/stat).
// Prints one JSON line on stdout; progress on stderr.
//
//   bench_commands --listen 127.0.0.1:PORT --station-port SP --stations N
//                  --runs R --driver-pid-file FILE [--mn-pattern LG%04d]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ps = hj::platformsim;

std::string StartConfig(int stationPort, int stations, const std::string& pattern) {
  json devices = json::array();
  for (int i = 1; i <= stations; ++i) {
    char mn[64];
    std::snprintf(mn, sizeof mn, pattern.c_str(), i);
    devices.push_back({{"id", fmt::format("d{}", i)},
                       {"name", fmt::format("d{}", i)},
                       {"device", {{"settings", {{"customID", mn}}}}}});
  }
  json tags = json::array({{{"id", "r"},
                            {"name", "r"},
                            {"CN", "up2011"},
                            {"pollutantCode", "a01012"},
                            {"fieldType", "Rtd"}}});
  json c = {{"id", "inst"},
            {"groupId", "bench"},
            {"device", {{"settings", {{"port", stationPort}, {"bufferSize", 4096}}}}},
            {"tables",
             json::array({{{"id", "t1"}, {"device", {{"tags", tags}}}, {"devices", devices}}})}};
  return c.dump();
}

// User + system CPU seconds of a process.
double CpuSeconds(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bench_commands: commands through the platform link to station-sim loggers"};
  std::string listen = "127.0.0.1:0", pattern = "LG%04d", pidFile;
  int stationPort = 0, stations = 1000, runs = 500;
  app.add_option("--listen", listen);
  app.add_option("--station-port", stationPort)->required();
  app.add_option("--stations", stations);
  app.add_option("--runs", runs);
  app.add_option("--mn-pattern", pattern);
  app.add_option("--driver-pid-file", pidFile)->required();
  CLI11_PARSE(app, argc, argv);

  ps::Options o;
  o.listen = listen;
  o.startConfig = StartConfig(stationPort, stations, pattern);
  ps::Sim sim(o);
  if (auto st = sim.Start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "[commands] platform on %s\n", sim.Address().c_str());

  auto run = [&](int station, const std::string& command) -> json {
    ps::Request r;
    r.tableId = "t1";
    r.id = fmt::format("d{}", station);
    r.command = command;
    auto sent = sim.Send(ps::StreamKind::Run, r);
    if (!sent.ok()) return json();
    auto reply = sim.WaitReply(*sent, std::chrono::seconds(60));
    return reply ? json::parse(reply->payload) : json();
  };
  auto batch = [&](const std::string& command, std::chrono::seconds timeout) -> json {
    ps::Request r;
    r.tableId = "t1";
    for (int i = 1; i <= stations; ++i) r.ids.push_back(fmt::format("d{}", i));
    r.command = command;
    auto sent = sim.Send(ps::StreamKind::BatchRun, r);
    if (!sent.ok()) return json();
    auto reply = sim.WaitReply(*sent, timeout);
    return reply ? json::parse(reply->payload) : json();
  };
  // The reply's envelope holds one entry per device in "result".
  auto succeeded = [](const json& reply) {
    int ok = 0;
    if (reply.is_object() && reply.contains("result") && reply["result"].is_array())
      for (const auto& e : reply["result"]) ok += e.value("code", 0) == 200;
    return ok;
  };

  // Ready: the driver took its start configuration and every station has
  // sent a frame (so its session knows ST, PW and version).
  const auto readyBy = Clock::now() + std::chrono::minutes(3);
  int ready = 0;
  while (Clock::now() < readyBy) {
    if (sim.OpenStreams(ps::StreamKind::BatchRun) > 0) {
      ready = succeeded(batch(R"({"cn":"1011"})", std::chrono::seconds(60)));
      if (ready == stations) break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::fprintf(stderr, "[commands] %d of %d stations answer\n", ready, stations);
  if (ready != stations) return 1;

  int pid = 0;
  std::ifstream(pidFile) >> pid;

  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    json r = run(1 + i % stations, R"({"cn":"1011"})");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.value("code", 0) == 200)
      ms.push_back(took);
    else
      ++failed;
  }
  std::fprintf(stderr, "[commands] %d runs of 1011: p50 %.2f ms, p99 %.2f ms\n", runs,
               Percentile(ms, 0.5), Percentile(ms, 0.99));

  const double cpu0 = CpuSeconds(pid);
  const auto b0 = Clock::now();
  json reply =
      batch(R"({"cn":"1012","cp":{"SystemTime":"20261216120000"}})", std::chrono::seconds(300));
  const double batchSeconds = std::chrono::duration<double>(Clock::now() - b0).count();
  const double batchCpu = CpuSeconds(pid) - cpu0;
  const int batchOk = succeeded(reply);
  std::fprintf(stderr, "[commands] BatchRun 1012 to %d: %d ok in %.3f s, driver CPU %.3f s\n",
               stations, batchOk, batchSeconds, batchCpu);

  json out = {{"stations", stations},
              {"runs", runs},
              {"runFailures", failed},
              {"roundTripMs",
               {{"p50", Percentile(ms, 0.5)},
                {"p99", Percentile(ms, 0.99)},
                {"max", ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end())}}},
              {"batchRun1012",
               {{"ok", batchOk}, {"seconds", batchSeconds}, {"driverCpuSeconds", batchCpu}}}};
  std::printf("%s\n", out.dump().c_str());
  sim.Shutdown();
  return batchOk == stations && failed == 0 ? 0 : 1;
}
