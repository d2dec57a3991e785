// mqtt_probe: the two broker-side helpers of the end-to-end benchmark.
//
//   mqtt_probe sub  --port P [--topic data/#] [--idle-ms 3000] [--expect N]
//       counts messages, takes each point's "time" member (ms since the epoch)
//       as its origin, and prints one JSON line when no message came for
//       --idle-ms after the first one (or N arrived):
//       {"received","distinct","seconds","perSecond","p50Ms","p99Ms","maxMs"};
//       it subscribes again after the broker restarts, and "distinct" counts
//       different payloads (an at-least-once sender may repeat some)
//   mqtt_probe pub  --port P --count N [--size 400] [--topic data/p/t/d]
//       publishes N QoS 0 messages as fast as the client library allows: the
//       broker's ceiling for the same subscriber.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs one side of an MQTT measurement, as subscriber or publisher. In Sub the library's network
// thread calls OnConnect and OnMessage, which share a SubState with the main thread; that thread
// polls it under the mutex until the expected count or a silence, stops the network thread and
// prints the figures. Pub writes the wall-clock time into each payload, and OnMessage subtracts
// such a time from its own to get the latency, so both sides need the same clock. Durations use
// the steady clock.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// mu guards what OnMessage writes. topic is set before the network thread starts and not changed
// later, so OnConnect reads it without the lock.
struct SubState {
  std::mutex mu;
  std::vector<std::int32_t> latencies;  // ms
  std::uint64_t received = 0;
  std::unordered_set<std::size_t> seen;  // payload hashes
  std::string topic;
  Clock::time_point first, last;
};

// Subscribing here and not once in Sub brings the subscription back after a reconnect, as a clean
// session keeps none at the broker.
void OnConnect(mosquitto* m, void* p, int rc) {
  if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<SubState*>(p)->topic.c_str(), 0);
}

void OnMessage(mosquitto*, void* p, const mosquitto_message* m) {
  auto* st = static_cast<SubState*>(p);
  auto now = Clock::now();
  std::int64_t arrival = NowMs();
  std::int64_t origin = -1;
  const char* payload = static_cast<const char*>(m->payload);
  std::string_view body(payload ? payload : "", static_cast<size_t>(m->payloadlen));
  // The last time member wins. Seven characters are skipped for the quoted name and colon; the
  // copy gives atoll the ending zero it needs, and atoll stops at the first character after the
  // number.
  auto pos = body.rfind("\"time\":");
  if (pos != std::string_view::npos)
    origin = std::atoll(std::string(body.substr(pos + 7, 20)).c_str());
  std::lock_guard lk(st->mu);
  if (st->received == 0) st->first = now;
  st->last = now;
  ++st->received;
  st->seen.insert(std::hash<std::string_view>{}(body));
  // A message without a usable time still counts as received but adds no latency; an origin later
  // than the arrival gives 0.
  if (origin > 0)
    st->latencies.push_back(static_cast<std::int32_t>(std::max<std::int64_t>(0, arrival - origin)));
}

const char* Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

int Sub(int argc, char** argv) {
  int port = std::atoi(Arg(argc, argv, "--port", "1883"));
  std::string topic = Arg(argc, argv, "--topic", "data/#");
  int idleMs = std::atoi(Arg(argc, argv, "--idle-ms", "3000"));
  std::uint64_t expect = std::strtoull(Arg(argc, argv, "--expect", "0"), nullptr, 10);
  SubState st;
  st.topic = topic;
  st.latencies.reserve(1 << 20);
  mosquitto* m = mosquitto_new(nullptr, true, &st);
  mosquitto_message_callback_set(m, OnMessage);
  mosquitto_connect_callback_set(m, OnConnect);
  mosquitto_reconnect_delay_set(m, 1, 1, false);
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt_probe: cannot connect to port %d\n", port);
    return 1;
  }
  mosquitto_loop_start(m);
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(st.mu);
    // Repeated payloads do not count towards the expected number. The idle test needs a first
    // message, so a slow start does not end the run.
    if (expect && st.seen.size() >= expect) break;
    if (st.received && Clock::now() - st.last > std::chrono::milliseconds(idleMs)) break;
  }
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, true);
  std::lock_guard lk(st.mu);
  double secs = std::chrono::duration<double>(st.last - st.first).count();
  auto pct = [&](double q) -> double {
    if (st.latencies.empty()) return 0;
    // With 1000 samples p99 takes index 989. nth_element puts just that element in place, which is
    // cheaper than a full sort.
    size_t k = static_cast<size_t>(q * static_cast<double>(st.latencies.size() - 1));
    std::nth_element(st.latencies.begin(), st.latencies.begin() + static_cast<long>(k),
                     st.latencies.end());
    return st.latencies[k];
  };
  double p50 = pct(0.50), p99 = pct(0.99);
  double mx =
      st.latencies.empty() ? 0 : *std::max_element(st.latencies.begin(), st.latencies.end());
  // The rate counts the gaps between messages: 1001 messages in 10 s are 100 per second. With none
  // or one the span is 0 and the rate prints as 0.
  std::printf(
      "{\"received\":%llu,\"distinct\":%zu,\"seconds\":%.3f,\"perSecond\":%.0f,\"p50Ms\":%.0f,"
      "\"p99Ms\":%.0f,"
      "\"maxMs\":%.0f}\n",
      static_cast<unsigned long long>(st.received), st.seen.size(), secs,
      secs > 0 ? static_cast<double>(st.received - 1) / secs : 0.0, p50, p99, mx);
  mosquitto_destroy(m);
  return 0;
}

int Pub(int argc, char** argv) {
  int port = std::atoi(Arg(argc, argv, "--port", "1883"));
  long count = std::atol(Arg(argc, argv, "--count", "100000"));
  size_t size = static_cast<size_t>(std::atol(Arg(argc, argv, "--size", "400")));
  std::string topic = Arg(argc, argv, "--topic", "data/p/t/d");
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt_probe: cannot connect to port %d\n", port);
    return 1;
  }
  mosquitto_loop_start(m);
  std::string body(size, 'x');
  auto t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::string payload = "{\"time\":" + std::to_string(NowMs()) + "}";
    // A 13-digit time makes 22 characters, so 400 bytes take 378 of padding; a size below 22
    // leaves the message at 22.
    payload.append(body, 0, size > payload.size() ? size - payload.size() : 0);
    while (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_NOMEM)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // The disconnect must come first: the stop without force waits for the network thread, which
  // ends only once disconnected.
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"published\":%ld,\"seconds\":%.3f}\n", count, secs);
  mosquitto_destroy(m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mosquitto_lib_init();
  if (argc >= 2 && std::strcmp(argv[1], "sub") == 0) return Sub(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "pub") == 0) return Pub(argc, argv);
  std::fprintf(stderr, "usage: mqtt_probe sub|pub --port P [...]\n");
  return 2;
}
