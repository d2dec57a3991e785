// Round trips of command requests through the platform link:
// platform-sim -> gRPC -> Client -> Driver -> reply -> platform-sim.
//
//   bench_platform --benchmark_filter=Run
//
// Counters: req_per_s (requests per second over the whole batch), p50_ms and
// p99_ms (from the moment the request is written to the arrival of its
// reply, both at the sim), and for the slow-command case the schema and start
// round trips while 100 one-second commands are pending.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/app/table_index.h"
#include "runtime/config/config.h"
#include "runtime/contract/driver.h"
#include "runtime/log/logger.h"
#include "runtime/platform/client.h"
#include "sim.h"

namespace {

using namespace std::chrono_literals;
using hj::platformsim::Request;
using hj::platformsim::StreamKind;
using Clock = std::chrono::steady_clock;

// Swallows log output, so that round trips are not slowed by writing records.
class NullSink : public hj::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Answers Run, Schema, Start and Stop with next to no work, so the measured time is that of the
// link. The operations that the benchmarks do not request return an error.
class BenchDriver : public hj::Driver {
 public:
  // Read by Run without a lock, so it has to be set before the client starts.
  std::chrono::milliseconds runSleep{0};
  hj::Result<nlohmann::json> BatchRun(const hj::Context&, hj::App&,
                                      const hj::BatchCommand&) override {
    return hj::Error("不支持");
  }
  hj::Result<nlohmann::json> Debug(const hj::Context&, hj::App&, std::string_view) override {
    return hj::Error("不支持");
  }
  hj::Result<nlohmann::json> HttpProxy(const hj::Context&, hj::App&, const std::string&,
                                       const hj::HeaderMap&, std::string_view) override {
    return hj::Error("不支持");
  }
  hj::Result<nlohmann::json> Run(const hj::Context&, hj::App&, const hj::Command& c) override {
    // Holds the calling thread for the whole delay, which is how the slow-command benchmark keeps
    // requests pending.
    if (runSleep.count() > 0) std::this_thread::sleep_for(runSleep);
    return nlohmann::json{{"id", c.Id}, {"ok", true}};
  }
  hj::Result<std::string> Schema(const hj::Context&, hj::App&) override {
    return std::string(R"({"a":1})");
  }
  hj::Status Start(const hj::Context&, hj::App&, std::string_view) override {
    return hj::OkStatus();
  }
  hj::Status Stop(const hj::Context&, hj::App&) override { return hj::OkStatus(); }
  hj::Result<nlohmann::json> WriteTag(const hj::Context&, hj::App&, const hj::Command&) override {
    return hj::Error("不支持");
  }
};

// An App whose operations succeed without doing anything, enough to construct the client with.
class NullApp : public hj::App {
 public:
  hj::Status FindDevice(const hj::Context&, const std::string&, const std::string&,
                        nlohmann::json&) override {
    return hj::OkStatus();
  }
  std::string GetProjectId() override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  hj::Status RunLog(const hj::Context&, const hj::Log&) override { return hj::OkStatus(); }
  // Must not return by its signature, so it ends the process; the benchmarks start the client
  // directly and never call it.
  [[noreturn]] void Start(std::shared_ptr<hj::Driver>) override { std::abort(); }
  hj::Status UpdateTableData(const hj::Context&, const std::string&, const std::string&,
                             const std::map<std::string, nlohmann::json>&) override {
    return hj::OkStatus();
  }
  hj::Status WriteEvent(const hj::Context&, const hj::Event&) override { return hj::OkStatus(); }
  hj::Status WritePoints(const hj::Context&, const hj::Point&) override { return hj::OkStatus(); }
  hj::Status WriteWarning(const hj::Context&, const hj::Warn&) override { return hj::OkStatus(); }
  hj::Status WriteWarningRecovery(const hj::Context&, const std::string&, const std::string&,
                                  const hj::WarnRecovery&) override {
    return hj::OkStatus();
  }
};

// platform-sim and a connected Client with all seven streams open.
struct Link {
  NullApp app;
  std::shared_ptr<BenchDriver> driver = std::make_shared<BenchDriver>();
  std::unique_ptr<hj::platformsim::Sim> sim;
  std::unique_ptr<hj::platform::Client> client;

  // Starts the sim, points the global configuration at it and then starts the client. On false the
  // state already carries the error, and the caller has to return without using the link.
  bool Up(benchmark::State& state) {
    hj::log::Config lc;
    lc.Format = "json";
    lc.Level = hj::log::InfoLevel;
    hj::log::InitLoggerWithSink(lc, std::make_shared<NullSink>());
    sim = std::make_unique<hj::platformsim::Sim>(hj::platformsim::Options{});
    if (!sim->Start().ok()) {
      state.SkipWithError("platform-sim did not start");
      return false;
    }
    auto& c = hj::config::Cfg();
    c.ServiceID = "svc";
    c.Project = "proj";
    c.Driver.ID = "drv";
    c.Driver.Name = "bench";
    c.DriverGrpc.Host = "127.0.0.1";
    // The port is known only from the running sim, so this has to follow its start and precede the
    // creation of the client.
    c.DriverGrpc.Port = sim->Port();
    c.DriverGrpc.Health.RequestTime = 10s;
    c.DriverGrpc.Health.Retry = 3;
    c.DriverGrpc.WaitTime = 1s;
    c.DriverGrpc.Timeout = 600s;
    c.DriverGrpc.Limit = 100;
    client = std::make_unique<hj::platform::Client>(app, driver,
                                                    std::make_shared<hj::app::TableIndex>());
    client->Start();
    // The sim must see all seven streams open, and the loop below then waits until the client
    // counts seven as well. Requests sent earlier could meet a stream that is not ready.
    if (!sim->WaitOpenStreams([](int n) { return n == 7; }, 10s)) {
      state.SkipWithError("streams did not open");
      return false;
    }
    while (client->StreamCount() != 7) std::this_thread::sleep_for(1ms);
    return true;
  }
  // Also runs after a failed Up, when either pointer may still be null. The client is stopped
  // first, with up to 30 s to finish, so that the server does not disappear under it.
  ~Link() {
    if (client) {
      client->Stop();
      client->WaitStopped(30s);
    }
    if (sim) sim->Shutdown();
  }
};

// Takes a copy because it sorts. The rank is rounded to the nearest element: with 10,000 values,
// 0.99 * 9999 + 0.5 is 9899.51, so index 9899 is returned. An empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// 10,000 run requests, at most `window` of them outstanding at once.
void BM_RunRoundtrip(benchmark::State& state) {
  const int total = 10000;
  const int window = static_cast<int>(state.range(0));
  Link link;
  if (!link.Up(state)) return;
  std::vector<double> lat;
  double seconds = 0;
  for (auto _ : state) {
    lat.clear();
    lat.reserve(total);
    std::vector<std::string> ids(total);
    std::vector<Clock::time_point> sent(total);
    auto t0 = Clock::now();
    // Waits for reply `j` and records its latency from the arrival time noted by the sim. A reply
    // that came in long before it is collected is therefore not counted as slower.
    auto collect = [&](int j) {
      auto rep = link.sim->WaitReply(ids[j], 30s);
      if (!rep) {
        state.SkipWithError("a reply is missing");
        return false;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(rep->at - sent[j]).count());
      return true;
    };
    for (int i = 0; i < total; ++i) {
      // With a window of 16, request 16 is sent only after reply 0 has been collected, request 17
      // after reply 1, and so on. Collecting in order keeps at most 16 requests outstanding; a
      // window of 1 is strict ping-pong.
      if (i >= window && !collect(i - window)) return;
      Request r;
      r.request = "b" + std::to_string(i);
      r.tableId = "t1";
      // Spreads the requests over 50 ids, d0 to d49, in turn.
      r.id = "d" + std::to_string(i % 50);
      r.command = R"({"op":"read"})";
      // Taken before Send, so the latency includes writing the request and the reply cannot arrive
      // ahead of its start time.
      sent[i] = Clock::now();
      auto id = link.sim->Send(StreamKind::Run, std::move(r));
      if (!id.ok()) {
        state.SkipWithError(id.error().message().c_str());
        return;
      }
      ids[i] = id.value();
    }
    // Collects the replies that the loop above left open: for a window of 16 these are 9984 to
    // 9999. The lower bound of 0 covers a window larger than the batch.
    for (int j = std::max(0, total - window); j < total; ++j)
      if (!collect(j)) return;
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Divides by the time of the batches alone, so bringing the link up and down does not lower the
  // rate.
  state.counters["req_per_s"] = benchmark::Counter(
      static_cast<double>(total) * static_cast<double>(state.iterations()) / seconds);
  // `lat` is cleared at the start of each iteration, so the percentiles describe the last batch.
  state.counters["p50_ms"] = Percentile(lat, 0.50);
  state.counters["p99_ms"] = Percentile(lat, 0.99);
}
// The argument is the window: 1, 16 or 64 requests in flight.
BENCHMARK(BM_RunRoundtrip)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100 run requests whose driver operation sleeps 1 s are pending; schema and
// start requests are answered meanwhile.
void BM_SchemaAndStartBesideSlowRuns(benchmark::State& state) {
  Link link;
  // Set before Up, because the client's threads may read it as soon as requests arrive.
  link.driver->runSleep = 1000ms;
  if (!link.Up(state)) return;
  double schemaMs = 0, startMs = 0, pendingAtSchema = 0, pendingAtStart = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      auto id = link.sim->Send(StreamKind::Run, Request{.request = "slow" + std::to_string(i)});
      if (!id.ok()) {
        state.SkipWithError("send failed");
        return;
      }
      ids.push_back(id.value());
    }
    std::this_thread::sleep_for(50ms);  // let them reach the driver
    // Counts the runs still unanswered: the 100 sent minus the Run replies the sim has received.
    // Replies to schema and start requests have another kind and do not count.
    auto pending = [&] {
      size_t answered = 0;
      for (const auto& r : link.sim->Replies()) answered += r.kind == StreamKind::Run;
      return static_cast<double>(ids.size() - answered);
    };
    // Timed on this thread, from just before the send until the wait returns, so both directions
    // of the round trip are included.
    auto t = Clock::now();
    auto s = link.sim->Send(StreamKind::Schema, {});
    if (!s.ok() || !link.sim->WaitReply(s.value(), 10s)) {
      state.SkipWithError("no schema reply");
      return;
    }
    schemaMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    // Sampled right after the reply, to show whether the slow commands were in fact still pending.
    // A value near 100 means that the schema request overtook them.
    pendingAtSchema = pending();
    t = Clock::now();
    auto st = link.sim->Send(StreamKind::Start, Request{.config = "{}"});
    if (!st.ok() || !link.sim->WaitReply(st.value(), 10s)) {
      state.SkipWithError("no start reply");
      return;
    }
    startMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    pendingAtStart = pending();
    // Lets the slow commands finish before the link is taken down, and checks that none of them
    // lost its reply.
    for (const auto& id : ids)
      if (!link.sim->WaitReply(id, 30s)) {
        state.SkipWithError("a slow reply is missing");
        return;
      }
  }
  state.counters["schema_ms"] = schemaMs;
  state.counters["start_ms"] = startMs;
  state.counters["runs_pending_at_schema"] = pendingAtSchema;
  state.counters["runs_pending_at_start"] = pendingAtStart;
}
// One iteration is enough: it already takes at least the one second that a slow command sleeps.
BENCHMARK(BM_SchemaAndStartBesideSlowRuns)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
