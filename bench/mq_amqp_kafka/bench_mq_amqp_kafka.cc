// Publication rates of the AMQP and Kafka transports: 200,000 messages of 300
// bytes from 2 threads each run.
//  - AMQP against a private rabbitmq-server started by this program, to a
//    topic exchange without queues and to one with a bound queue (bounded
//    length), through the transport and through plain rabbitmq-c (one
//    connection, one channel, a mutex). A run is timed from the first
//    publication until the connection is closed, which the broker confirms
//    after it has taken every message.
//  - Kafka against librdkafka's mock cluster (3 brokers, 3 partitions),
//    through the transport and through plain librdkafka synchronous sends
//    with the same settings (produce, then poll until that message's
//    delivery report), and the ratio of the two.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rabbit_server.h"
#include "runtime/log/logger.h"
#include "runtime/mq/amqp/amqp.h"
#include "runtime/mq/kafka/kafka.h"
#include "runtime/mq/kafka/kafka_config.h"

namespace {

// The total for one run, split evenly by RunThreads: 200,000 over 2 threads is 100,000 each. The
// rates divide this constant by the elapsed time, so it has to stay a multiple of kThreads.
constexpr int kMessages = 200000;
constexpr int kThreads = 2;
constexpr int kPayloadSize = 300;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";
// Two exchanges: one without queues (the broker only routes) and one with a
// bound queue (the broker also enqueues; often the limit on a small machine).
constexpr const char* kExchanges[2] = {"hj.bench.route", "hj.bench.queue"};

// Borrowed pointer: main owns the server and sets this before any benchmark runs.
hj::testing::RabbitServer* gRabbit = nullptr;
std::string gKafkaBrokers;
// Highest rate seen over the repetitions. The array index is the benchmark argument and also the
// index into kExchanges. Zero means that no run got as far as a result, and main then prints no
// ratio.
double gBestAmqp[2] = {}, gBestAmqpPlain[2] = {}, gBestKafka = 0, gBestKafkaPlain = 0;

// Builds a JSON object of exactly kPayloadSize bytes. The prefix has 48 characters; ten fields of
// 16 and five of 17 bring it to 293, the first length not below 280. The closing brace makes 294,
// and six spaces fill it up to 300.
std::string Payload() {
  std::string p = R"({"id":"dev-0001","time":1700000000000,"fields":{)";
  int i = 0;
  while (p.size() < kPayloadSize - 20) p += "\"a" + std::to_string(i++) + "-Rtd\":12.345,";
  // Turns the comma after the last field into the brace that closes "fields"; the next line closes
  // the outer object.
  p.back() = '}';
  p += "}";
  // This only pads: the loop stops at 296 characters at the latest, so the text never reaches 300
  // and the JSON is not cut.
  p.resize(kPayloadSize, ' ');
  return p;
}

// Drops each record, so that log output adds no I/O to the measured rates.
class NullSink : public hj::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Runs `publish(thread, i)` kMessages times over kThreads threads; returns
// the number of failures.
template <class F>
int RunThreads(F&& publish) {
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all threads are joined before this function returns. `publish` is called from
    // several threads at once and has to allow that.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kMessages / kThreads; ++i)
        if (!publish(t, i)) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  return failures.load();
}

void Report(benchmark::State& state) {
  // A rate counter is divided by the measured time, which is the manual time here: 200,000
  // messages in 2 s show as 100,000 msgs/s.
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The exchanges, and a queue bound to the second that keeps at most 10,000
// messages.
bool DeclareAmqpTopology() {
  amqp_connection_state_t st = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(st);
  // The login is attempted only once the socket is open; either failure skips the declarations and
  // makes the function return false.
  bool ok =
      amqp_socket_open(sock, "127.0.0.1", gRabbit->port()) == AMQP_STATUS_OK &&
      amqp_login(st, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, kUser, kPassword).reply_type ==
          AMQP_RESPONSE_NORMAL;
  if (ok) {
    amqp_channel_open(st, 1);
    for (const char* x : kExchanges) {
      amqp_exchange_declare(st, 1, amqp_cstring_bytes(x), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                            amqp_empty_table);
    }
    amqp_table_entry_t arg;
    arg.key = amqp_cstring_bytes("x-max-length");
    arg.value.kind = AMQP_FIELD_KIND_I32;
    // Nothing consumes from this queue, so without a limit it would grow by 200,000 messages a
    // run. At the limit RabbitMQ by default drops the oldest messages and goes on accepting new
    // ones.
    arg.value.value.i32 = 10000;
    amqp_table_t args{1, &arg};
    // Neither exclusive nor auto-deleted: an exclusive queue would vanish when this connection
    // closes, before the first benchmark could publish to it.
    amqp_queue_declare(st, 1, amqp_cstring_bytes("hj.bench.q"), 0, 0, 0, 0, args);
    // The pattern matches keys such as "data.p.t.d0" and "data.p.t.d1". Only the second exchange
    // gets a binding; the first has nowhere to deliver to and discards what it routes.
    amqp_queue_bind(st, 1, amqp_cstring_bytes("hj.bench.q"), amqp_cstring_bytes(kExchanges[1]),
                    amqp_cstring_bytes("data.#"), amqp_empty_table);
    // Reads the outcome of the latest synchronous call, the bind, which needs both the exchange
    // and the queue to exist.
    ok = amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL;
    amqp_connection_close(st, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(st);
  return ok;
}

void BM_AmqpTransport(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) {
    hj::mq::RabbitMQConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = gRabbit->port();
    cfg.Username = kUser;
    cfg.Password = kPassword;
    cfg.Exchange = kExchanges[state.range(0)];
    auto r = hj::mq::NewRabbitClient(cfg);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // The client is already built at this point, so connection set-up is not part of the rate.
    auto start = std::chrono::steady_clock::now();
    int failures = RunThreads([&](int t, int) {
      // Each publishing thread has its own topic object. It is assigned anew for each message, so
      // building the parts belongs to the measured cost, as building the key does in the plain
      // client.
      static thread_local hj::mq::TopicParts topic;
      topic = {"data", "p", "t", "d" + std::to_string(t)};
      return r->mq->Publish(hj::Context(), topic, payload).ok();
    });
    // Has to come before the clock is read; after it, messages still on their way to the broker
    // would go uncounted.
    r->cleanup();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The benchmarks are registered with UseManualTime, so this value, not the library's own
    // clock, is what gets reported.
    state.SetIterationTime(secs);
    gBestAmqp[state.range(0)] = std::max(gBestAmqp[state.range(0)], kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  Report(state);
}

// Plain rabbitmq-c for comparison: one connection, one channel, a mutex.
void BM_AmqpPlainRabbitmqC(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) {
    amqp_connection_state_t st = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st);
    if (amqp_socket_open(sock, "127.0.0.1", gRabbit->port()) != AMQP_STATUS_OK ||
        amqp_login(st, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, kUser, kPassword).reply_type !=
            AMQP_RESPONSE_NORMAL) {
      state.SkipWithError("plain client cannot connect");
      amqp_destroy_connection(st);
      return;
    }
    amqp_channel_open(st, 1);
    amqp_basic_properties_t props{};
    // Only properties whose flag bit is set are sent; filling in a field without its flag has no
    // effect.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    // Mode 1 is non-persistent: the broker need not write the message to disk.
    props.delivery_mode = 1;
    std::mutex mu;
    auto start = std::chrono::steady_clock::now();
    int failures = RunThreads([&](int t, int) {
      // Built before the lock is taken, so only the library call is serialised. A rabbitmq-c
      // connection must not be used by two threads at once.
      const std::string key = "data.p.t.d" + std::to_string(t);
      std::lock_guard lk(mu);
      // An OK status means the message was handed to the socket, not that the broker has processed
      // it. The casts are needed because amqp_bytes_t holds a non-const pointer.
      return amqp_basic_publish(
                 st, 1, amqp_cstring_bytes(kExchanges[state.range(0)]),
                 amqp_bytes_t{key.size(), const_cast<char*>(key.data())}, 0, 0, &props,
                 amqp_bytes_t{payload.size(), const_cast<char*>(payload.data())}) == AMQP_STATUS_OK;
    });
    // Waits for the broker's answer to the close, hence its place before the clock reading.
    // Freeing the local state afterwards is not timed.
    amqp_connection_close(st, AMQP_REPLY_SUCCESS);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    amqp_destroy_connection(st);
    state.SetIterationTime(secs);
    gBestAmqpPlain[state.range(0)] = std::max(gBestAmqpPlain[state.range(0)], kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  Report(state);
}

void BM_KafkaTransport(benchmark::State& state) {
  const std::string payload = Payload();
  for (auto _ : state) {
    hj::mq::KafkaConfig cfg;
    cfg.Brokers = {gKafkaBrokers};
    auto r = hj::mq::NewKafkaClient(cfg);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    int failures = RunThreads([&](int t, int) {
      static thread_local hj::mq::TopicParts topic;
      topic = {"data", "p", "t", "d" + std::to_string(t)};
      return r->mq->Publish(hj::Context(), topic, payload).ok();
    });
    // The clock stops before cleanup here, unlike in the AMQP runs. The plain Kafka run likewise
    // leaves its flush and destroy outside the timing.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r->cleanup();
    state.SetIterationTime(secs);
    gBestKafka = std::max(gBestKafka, kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  Report(state);
}

void BM_KafkaPlainLibrdkafka(benchmark::State& state) {
  const std::string payload = Payload();
  hj::mq::KafkaConfig cfg;
  cfg.Brokers = {gKafkaBrokers};
  auto common = hj::mq::kafka::CommonSettings(cfg);
  for (auto _ : state) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // Common settings go in first and producer settings second, so a key present in both ends up
    // with the producer's value.
    for (const auto& s : {*common, hj::mq::kafka::ProducerSettings(cfg)})
      for (const auto& [k, v] : s) rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
    // Runs inside rd_kafka_poll, on whichever thread is polling, so one thread may complete the
    // other's message. `_private` is the opaque pointer given at produce time; the flag it points
    // to becomes 1 for delivered and 2 for failed.
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
      static_cast<std::atomic<int>*>(m->_private)->store(m->err ? 2 : 1);
    });
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk == nullptr) {
      state.SkipWithError(err);
      return;
    }
    const rd_kafka_metadata_t* md = nullptr;
    // Blocks for up to 10 s until a broker answers, which moves the connection set-up ahead of the
    // clock. The metadata itself is not used.
    if (rd_kafka_metadata(rk, 0, nullptr, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR)
      rd_kafka_metadata_destroy(md);
    auto start = std::chrono::steady_clock::now();
    int failures = RunThreads([&](int t, int) {
      const std::string key = "p/t/d" + std::to_string(t);
      // Lives on the stack of this call. The pointer given to librdkafka stays valid because the
      // loop below does not end before the delivery report has stored a value.
      std::atomic<int> done{0};
      // A message that is refused here gets no delivery report, so the function returns at once
      // instead of polling for one.
      if (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("data"),
                            RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                            RD_KAFKA_V_KEY(key.data(), key.size()),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&done),
                            RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR)
        return false;
      while (done.load() == 0) rd_kafka_poll(rk, 100);
      return done.load() == 1;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rd_kafka_flush(rk, 10000);
    rd_kafka_destroy(rk);
    state.SetIterationTime(secs);
    gBestKafkaPlain = std::max(gBestKafkaPlain, kMessages / secs);
    if (failures) state.SkipWithError("publications failed");
  }
  Report(state);
}

// Alternated so that neither side profits from a warmer machine.
BENCHMARK(BM_AmqpPlainRabbitmqC)
    ->ArgName("queue")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Each repetition is a single iteration, that is one full run of kMessages. Arguments 0 and 1
// select the exchange without and with a queue.
BENCHMARK(BM_AmqpTransport)
    ->ArgName("queue")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Alternated so that neither side profits from a warmer machine.
BENCHMARK(BM_KafkaPlainLibrdkafka)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KafkaTransport)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  hj::log::Config lc;
  // Installed before any client exists, so that records from connecting are dropped too.
  hj::log::InitLoggerWithSink(lc, std::make_shared<NullSink>());

  auto rabbit = hj::testing::RabbitServer::Start(kUser, kPassword);
  if (!rabbit.ok()) {
    std::fprintf(stderr, "cannot start rabbitmq-server: %s\n", rabbit.error().message().c_str());
    return 1;
  }
  gRabbit = rabbit->get();
  if (!DeclareAmqpTopology()) {
    std::fprintf(stderr, "cannot declare the AMQP exchange and queue\n");
    return 1;
  }

  char err[512];
  rd_kafka_conf_t* hconf = rd_kafka_conf_new();
  rd_kafka_conf_set(hconf, "log_level", "3", err, sizeof err);
  // The mock cluster lives inside a client instance; this one only hosts it and sends no messages
  // itself.
  rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, hconf, err, sizeof err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(host, 3);
  // Three partitions, each replicated on all three brokers.
  rd_kafka_mock_topic_create(mc, "data", 3, 3);
  gKafkaBrokers = rd_kafka_mock_cluster_bootstraps(mc);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The cluster goes before the instance that hosts it.
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(host);
  (*rabbit)->Shutdown();

  for (int q = 0; q < 2; ++q) {
    // A filter on the command line may leave one side without a run. Its best rate is then 0, and
    // the check avoids dividing by it.
    if (gBestAmqp[q] > 0 && gBestAmqpPlain[q] > 0) {
      std::printf(
          "best of runs: AMQP %s: plain rabbitmq-c %.0f msg/s, transport %.0f msg/s, ratio "
          "%.1f%%\n",
          q ? "to a bound queue" : "routing only", gBestAmqpPlain[q], gBestAmqp[q],
          100.0 * gBestAmqp[q] / gBestAmqpPlain[q]);
    }
  }
  if (gBestKafka > 0 && gBestKafkaPlain > 0) {
    std::printf(
        "best of runs: Kafka plain librdkafka %.0f msg/s, transport %.0f msg/s, ratio %.1f%%\n",
        gBestKafkaPlain, gBestKafka, 100.0 * gBestKafka / gBestKafkaPlain);
  }
  return 0;
}
