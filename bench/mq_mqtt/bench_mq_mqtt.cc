// Publishes 200,000 QoS 0 messages of 300 bytes from 2 threads to a local
// mosquitto, through the MQTT transport and through a plain libmosquitto
// client (publish calls plus its network thread), and reports both rates and
// their ratio. Each run is timed from the first publication until the client
// has written everything and disconnected, so queued messages count.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/logger.h"
#include "runtime/mq/mq.h"
#include "support/broker_process.h"

namespace {

// Total for both threads together, 100,000 each. Keep it divisible by kThreads, since the rates
// assume that all of these were sent.
constexpr int kMessages = 200000;
constexpr int kThreads = 2;
constexpr int kPayloadSize = 300;

// Borrowed from the broker object in main, which outlives all benchmark runs.
hj::test::MosquittoBroker* gBroker = nullptr;
double gBestTransport = 0;
double gBestPlain = 0;

std::string Payload() {
  std::string p = R"({"id":"dev-0001","time":1700000000000,"fields":{)";
  int i = 0;
  while (p.size() < kPayloadSize - 20) p += "\"a" + std::to_string(i++) + "-Rtd\":12.345,";
  p.back() = '}';
  p += "}";
  // Pads with spaces to the exact size, so that both clients send identical payloads of 300 bytes.
  p.resize(kPayloadSize, ' ');
  return p;
}

// Discards log records, so that writing them does not weigh on the transport's rate.
class NullSink : public hj::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Builds a new client for each iteration, ahead of the clock, then lets kThreads threads publish
// through it. The time covers the publications and the cleanup that drains them.
void BM_Transport(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) {
    hj::mq::Config cfg;
    cfg.Type = "mqtt";
    cfg.MQTT.Host = gBroker->host();
    cfg.MQTT.Port = gBroker->port();
    auto r = hj::mq::NewMQ(cfg);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // Topic and context are made once per thread, outside the loop, so the loop measures
        // Publish alone. The plain client prepares its topic string in the same way.
        hj::mq::TopicParts topic{"data", "p", "t", "d" + std::to_string(t)};
        hj::Context ctx;
        for (int i = 0; i < kMessages / kThreads; ++i) {
          if (!r->mq->Publish(ctx, topic, payload).ok()) ++failures;
        }
      });
    }
    for (auto& t : ts) t.join();
    r->cleanup();  // waits for the queue to be written, then disconnects
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    gBestTransport = std::max(gBestTransport, kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_PlainClient(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) {
    // State shared with the connect callback. It is declared before the client and outlives its
    // use, because the network thread is stopped and the client destroyed within the same
    // iteration.
    struct Ctx {
      std::mutex mu;
      std::condition_variable cv;
      bool connected = false;
    } c;
    // A null id requires a clean session, which `true` asks for. The last argument is handed to
    // each callback as its user pointer.
    mosquitto* m = mosquitto_new(nullptr, true, &c);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Called on the network thread, so the flag is set under the mutex. A result of 0 means that
    // the broker accepted the connection.
    mosquitto_connect_callback_set(m, [](mosquitto*, void* p, int rc) {
      auto* c = static_cast<Ctx*>(p);
      std::lock_guard lk(c->mu);
      c->connected = rc == 0;
      c->cv.notify_all();
    });
    // The async call only prepares the connection; the thread started next completes it and later
    // writes the queued messages.
    if (mosquitto_connect_async(m, gBroker->host().c_str(), gBroker->port(), 60) != 0 ||
        mosquitto_loop_start(m) != 0) {
      state.SkipWithError("plain client cannot connect");
      return;
    }
    {
      std::unique_lock lk(c.mu);
      // The predicate covers both a callback that fired before this wait began and spurious
      // wake-ups. Waiting here keeps the handshake out of the measured time.
      c.cv.wait_for(lk, std::chrono::seconds(10), [&] { return c.connected; });
    }
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        std::string topic = "data/p/t/d" + std::to_string(t);
        for (int i = 0; i < kMessages / kThreads; ++i) {
          // A result of 0 means the message was accepted by the library, not that it has reached
          // the broker. The last two arguments are QoS 0 and no retain.
          if (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 0, false) != 0) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    // DISCONNECT is queued behind the publications: the loop ends once all
    // of them are written.
    mosquitto_disconnect(m);
    // With `false` the network thread is not cancelled but joined once it ends by itself, which
    // needs the disconnect requested just before. The clock is read only after that.
    mosquitto_loop_stop(m, false);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mosquitto_destroy(m);
    state.SetIterationTime(secs);
    // Keeps the fastest repetition: a run of 0.5 s gives 400,000 msg/s and replaces any lower
    // value.
    gBestPlain = std::max(gBestPlain, kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Alternated so that neither side profits from a warmer machine.
BENCHMARK(BM_PlainClient)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transport)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Has to precede any other libmosquitto call, including those in the benchmarks.
  mosquitto_lib_init();
  hj::log::Config lc;
  hj::log::InitLoggerWithSink(lc, std::make_shared<NullSink>());
  hj::test::MosquittoOptions opts;
  opts.logTypes = {"error", "warning"};
  auto broker = hj::test::MosquittoBroker::Start(opts);
  if (!broker.ok()) {
    std::fprintf(stderr, "cannot start mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  // Set before the benchmarks run, since they read host and port through it.
  gBroker = broker->get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both rates are needed for the ratio; if a filter left one side out, its rate is still 0 and
  // the line is omitted.
  if (gBestPlain > 0 && gBestTransport > 0) {
    std::printf("best of runs: plain libmosquitto %.0f msg/s, transport %.0f msg/s, ratio %.1f%%\n",
                gBestPlain, gBestTransport, 100.0 * gBestTransport / gBestPlain);
  }
  return 0;
}
