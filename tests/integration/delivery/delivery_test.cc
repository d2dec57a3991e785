// Delivery of points with the real program and a real mosquitto: order per
// station, broker outages, a full outbox, the stop, and the disk spool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "station/protocol/hj212.h"
#include "support/broker_process.h"
#include "support/diag_client.h"
#include "support/mqtt_subscriber.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace hj {
namespace {

using namespace std::chrono_literals;

// A data frame of `mn` whose a01012-Rtd value is `v`.
std::string Frame(const std::string& mn, long v) {
  std::string seg = fmt::format(
      "QN=20240101120000{:03};ST=22;CN=2011;PW=123456;MN={};Flag=4;CP=&&DataTime=20240101120000;"
      "a01012-Rtd={}&&",
      v % 1000, mn, v);
  return fmt::format("##{:04}{}{:04X}\r\n", seg.size(), seg, protocol::CalCrc(seg));
}

// Devices d0..d{n-1} with MNs MN0..MN{n-1}; tag "v" from a01012-Rtd with a
// rule that the value may rise by 0 to 15 from the previous one (else the
// previous value + the bound is published instead).
std::string StartConfig(int port, int devices) {
  std::string devs;
  for (int i = 0; i < devices; ++i) {
    if (i) devs += ",";
    devs += fmt::format(
        R"({{"id":"d{}","name":"d{}","device":{{"settings":{{"customID":"MN{}"}}}}}})", i, i, i);
  }
  return fmt::format(R"({{
  "id": "inst1", "groupId": "g1",
  "device": {{"settings": {{"port": {}, "bufferSize": 4096}}}},
  "tables": [{{
    "id": "t1",
    "device": {{
      "tags": [
        {{"id": "v", "name": "v", "CN": "up2011", "pollutantCode": "a01012", "fieldType": "Rtd",
          "range": {{"method": "valid", "active": "boundary",
                    "conditions": [{{"mode": "delta", "condition": "range", "minValue": 0,
                                    "maxValue": 15, "defaultCondition": true}}]}}}}
      ],
      "settings": {{"useServerTime": "dataTime"}}
    }},
    "devices": [{}]
  }}]
}})",
                     port, devs);
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int ExitCode(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

class Station {
 public:
  explicit Station(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Station() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The values of "v" received per device, in arrival order.
std::map<std::string, std::vector<long>> ValuesByDevice(const std::vector<test::MqttMessage>& ms) {
  std::map<std::string, std::vector<long>> out;
  for (const auto& m : ms) {
    auto j = nlohmann::json::parse(m.payload);
    out[j["id"].get<std::string>()].push_back(j["fields"]["v"].get<long>());
  }
  return out;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = test::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b.value());
    Subscribe();
  }

  void Subscribe() {
    auto s = test::MqttTestClient::Connect("127.0.0.1", broker_->port());
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s.value()->Subscribe("data/#").ok());
    subs_.push_back(std::move(s.value()));
  }

  // Everything every subscriber has received, in order.
  std::vector<test::MqttMessage> Received() const {
    std::vector<test::MqttMessage> all;
    for (const auto& s : subs_)
      for (auto& m : s->Messages()) all.push_back(std::move(m));
    return all;
  }
  std::size_t ReceivedCount() const {
    std::size_t n = 0;
    for (const auto& s : subs_) n += s->Count();
    return n;
  }
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (ReceivedCount() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ReceivedCount() >= n;
  }

  // `mqtt` holds extra lines of the mq.mqtt section, `extra` top-level ones.
  void StartDriver(int devices, const std::string& mqtt = "", const std::string& extra = "") {
    port_ = test::FreePort();
    diagPort_ = test::FreePort();
    {
      std::ofstream f(dir_.File("start.json"));
      f << StartConfig(port_, devices);
    }
    {
      std::ofstream f(dir_.File("config.yaml"));
      f << "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: hj212\n"
        << "log:\n  level: 4\n  format: json\n  output: stdout\n"
        << "mq:\n  type: mqtt\n  timeout: 3s\n  mqtt:\n    host: 127.0.0.1\n    port: "
        << broker_->port() << "\n    username: \"\"\n"
        << mqtt << "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" << diagPort_ << "\"\n"
        << extra;
    }
    auto d = Launch(fmt::format("driver{}.log", runs_++));
    ASSERT_TRUE(d.ok()) << d.error().message();
    driver_ = std::move(d.value());
    ASSERT_TRUE(test::WaitForPort("127.0.0.1", port_, 20s)) << driver_->Log();
    // The diagnostic server listens from a thread of its own: the figures
    // the tests read first must not race its start.
    ASSERT_TRUE(test::WaitForPort("127.0.0.1", diagPort_, 20s)) << driver_->Log();
  }

  // The driver on this test's config.yaml and start.json, logging to `logName`.
  Result<std::unique_ptr<test::Process>> Launch(const std::string& logName) {
    test::ProcessOptions o;
    o.argv = {HJ_DRIVER_BIN, "--config", dir_.path().string() + "/", "--start-config",
              dir_.File("start.json").string()};
    o.logFile = dir_.File(logName);
    return test::Process::Start(o);
  }

  double Var(const char* name) { return test::DiagVar(diagPort_, name); }
  bool WaitVar(const char* name, double atLeast, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Var(name) >= atLeast) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TempDir dir_{"hj-delivery"};
  std::unique_ptr<test::MosquittoBroker> broker_;
  std::vector<std::unique_ptr<test::MqttTestClient>> subs_;
  std::unique_ptr<test::Process> driver_;
  int port_ = 0;
  int diagPort_ = 0;
  int runs_ = 0;
};

// Frames of one connection are published in the order they were sent: with
// a rule that compares each value with the previous one, any reordering
// would publish a replacement instead of the value.
TEST_F(Delivery, FramesOfAConnectionArePublishedInOrder) {
  StartDriver(1);
  Station st(port_);
  ASSERT_TRUE(st.ok());
  std::string all;
  for (long i = 0; i < 200; ++i) all += Frame("MN0", i * 10);
  ASSERT_TRUE(st.Send(all));
  ASSERT_TRUE(WaitReceived(200, 20s)) << driver_->Log();
  auto values = ValuesByDevice(Received())["d0"];
  ASSERT_EQ(values.size(), 200u);
  for (long i = 0; i < 200; ++i) ASSERT_EQ(values[i], i * 10) << "at " << i;
}

// Stations send steadily while the broker is stopped for two seconds and
// started again on the same port; a new subscriber listens from the restart
// on. Returns the number of frames each station sent.
long SendThroughOutage(test::MosquittoBroker& broker, int port, int stations,
                       const std::function<void()>& afterRestart) {
  constexpr long kPerStation = 150;
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < stations; ++s) {
    senders.emplace_back([&, s] {
      Station st(port);
      if (!st.ok()) failed = true;
      for (long i = 0; i < kPerStation && !failed; ++i) {
        if (!st.Send(Frame(fmt::format("MN{}", s), i * 10))) failed = true;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(800ms);
  broker.Stop();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(broker.Restart().ok());
  afterRestart();
  for (auto& th : senders) th.join();
  EXPECT_FALSE(failed.load());
  return kPerStation;
}

// With QoS 1 a message leaves the outbox only on its PUBACK: every point
// arrives (a few twice), and each device's first arrivals are in order.
TEST_F(Delivery, QoS1BrokerRestartLosesNothingAndKeepsOrder) {
  StartDriver(4, "    qos: 1\n");
  long n = SendThroughOutage(*broker_, port_, 4, [&] { Subscribe(); });
  ASSERT_TRUE(WaitVar("hj212_outbox_messages", 0, 1s));
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && Var("hj212_outbox_messages") != 0)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Var("hj212_outbox_messages"), 0) << driver_->Log();
  std::this_thread::sleep_for(300ms);
  auto byDevice = ValuesByDevice(Received());
  ASSERT_EQ(byDevice.size(), 4u);
  for (auto& [dev, values] : byDevice) {
    std::vector<long> first;  // first arrival of each value
    std::set<long> seen;
    for (long v : values)
      if (seen.insert(v).second) first.push_back(v);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(n)) << dev;
    for (long i = 0; i < n; ++i) ASSERT_EQ(first[i], i * 10) << dev << " at " << i;
  }
  std::string log = driver_->Log();
  EXPECT_NE(log.find("消息服务器不可用"), std::string::npos) << log;
  EXPECT_NE(log.find("消息服务器已恢复"), std::string::npos) << log;
}

// With QoS 0 only what was already written to the broken connection can be
// lost; the figure is reported, not asserted.
TEST_F(Delivery, QoS0BrokerRestartLosesAtMostWhatWasInFlight) {
  StartDriver(4);
  long n = SendThroughOutage(*broker_, port_, 4, [&] { Subscribe(); });
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && Var("hj212_outbox_messages") != 0)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  std::size_t distinct = 0;
  for (auto& [dev, values] : ValuesByDevice(Received()))
    distinct += std::set<long>(values.begin(), values.end()).size();
  std::size_t sent = static_cast<std::size_t>(4 * n);
  RecordProperty("lost", static_cast<int>(sent - distinct));
  std::cout << "QoS 0 broker restart: sent " << sent << ", lost " << sent - distinct << "\n";
  EXPECT_GE(distinct + 50, sent) << "far more lost than a connection holds";
}

// A full outbox refuses the newest point: logged as a failed publication and
// counted; what it holds is delivered once the broker is back.
TEST_F(Delivery, FullOutboxRefusesTheNewestAndDeliversTheRest) {
  StartDriver(1, "", "outbox:\n  maxMessages: 50\n");
  broker_->Stop();
  Station st(port_);
  std::string all;
  for (long i = 0; i < 80; ++i) all += Frame("MN0", i * 10);
  ASSERT_TRUE(st.Send(all));
  ASSERT_TRUE(WaitVar("hj212_outbox_refused_total", 30, 10s)) << driver_->Log();
  EXPECT_EQ(Var("hj212_outbox_messages"), 50);
  // Only the refused points count as failed publications.
  EXPECT_EQ(Var("hj212_publish_failures_total"), Var("hj212_outbox_refused_total"));
  std::string log = driver_->Log();
  EXPECT_NE(log.find("发送缓存已满"), std::string::npos);
  // One line for the first refusal; the rest go into a summary line per
  // interval, not a line each.
  EXPECT_EQ(CountOf(log, "发送实时数据失败, remoteAddr"), 1u) << log;
  ASSERT_TRUE(broker_->Restart().ok());
  Subscribe();
  ASSERT_TRUE(WaitReceived(50, 20s)) << driver_->Log();
  auto values = ValuesByDevice(Received())["d0"];
  ASSERT_EQ(values.size(), 50u);
  for (long i = 0; i < 50; ++i) EXPECT_EQ(values[i], i * 10);
}

// SIGTERM while stations send: what they had written is processed, handed to
// the outbox and delivered before the process ends.
TEST_F(Delivery, SigtermDeliversWhatStationsHadSent) {
  StartDriver(4);
  constexpr long kFrames = 500;
  {
    std::vector<std::unique_ptr<Station>> sts;
    for (int s = 0; s < 4; ++s) sts.push_back(std::make_unique<Station>(port_));
    for (long i = 0; i < kFrames; ++i)
      for (int s = 0; s < 4; ++s) ASSERT_TRUE(sts[s]->Send(Frame(fmt::format("MN{}", s), i * 10)));
    EXPECT_EQ(ExitCode(driver_->Stop(20s)), 0);
  }
  ASSERT_TRUE(WaitReceived(4 * kFrames, 10s)) << ReceivedCount() << " of " << 4 * kFrames << "\n"
                                              << driver_->Log();
  std::string log = driver_->Log();
  EXPECT_NE(log.find("停止驱动完成"), std::string::npos);
  EXPECT_NE(log.find("全部已发送"), std::string::npos) << log;
}

// With a spool, points accepted while the broker was away survive kill -9:
// the next start replays them, in order, before anything new. A record torn
// by the crash (the tail of the last segment cut off) is skipped with a
// warning and the rest is delivered.
class SpoolAfterKill : public Delivery, public ::testing::WithParamInterface<bool> {};

TEST_P(SpoolAfterKill, ReplaysWhatWasAcceptedBeforeNewPoints) {
  const bool torn = GetParam();
  const std::string spool = dir_.File("spool").string();
  const std::string outbox = "outbox:\n  dir: " + spool + "\n  syncInterval: 50ms\n";
  StartDriver(1, "", outbox);
  broker_->Stop();
  constexpr long kFrames = 40;
  {
    Station st(port_);
    std::string all;
    for (long i = 0; i < kFrames; ++i) all += Frame("MN0", i * 10);
    ASSERT_TRUE(st.Send(all));
    ASSERT_TRUE(WaitVar("hj212_outbox_messages", kFrames, 10s)) << driver_->Log();
    std::this_thread::sleep_for(300ms);  // several sync intervals
  }
  ::kill(driver_->pid(), SIGKILL);
  driver_->Wait();
  if (torn) {
    std::filesystem::path last;
    for (auto& e : std::filesystem::directory_iterator(spool))
      if (e.path().filename().string().rfind("seg-", 0) == 0 && e.path() > last) last = e.path();
    ASSERT_FALSE(last.empty());
    std::filesystem::resize_file(last, std::filesystem::file_size(last) - 7);
  }
  ASSERT_TRUE(broker_->Restart().ok());
  Subscribe();
  StartDriver(1, "", outbox);
  const long expect = torn ? kFrames - 1 : kFrames;
  ASSERT_TRUE(WaitReceived(static_cast<std::size_t>(expect), 20s)) << driver_->Log();
  {
    Station st(port_);
    ASSERT_TRUE(st.Send(Frame("MN0", expect * 10)));
  }
  ASSERT_TRUE(WaitReceived(static_cast<std::size_t>(expect + 1), 20s)) << driver_->Log();
  std::this_thread::sleep_for(200ms);
  auto values = ValuesByDevice(Received())["d0"];
  ASSERT_EQ(values.size(), static_cast<std::size_t>(expect + 1));
  for (long i = 0; i <= expect; ++i) EXPECT_EQ(values[i], i * 10) << "at " << i;
  EXPECT_EQ(driver_->Log().find("发送缓存记录不完整") != std::string::npos, torn) << driver_->Log();
}

INSTANTIATE_TEST_SUITE_P(Delivery, SpoolAfterKill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TornRecord" : "Intact"; });

// An outage drains to an idle broker (no new points afterwards): the
// delivered mark still follows within syncInterval, so a kill -9 then
// replays nothing that was delivered.
TEST_F(Delivery, KillAfterAnIdleDrainReplaysNothingDelivered) {
  const std::string spool = dir_.File("spool").string();
  const std::string outbox = "outbox:\n  dir: " + spool + "\n  syncInterval: 50ms\n";
  StartDriver(1, "    qos: 1\n", outbox);
  broker_->Stop();
  constexpr long kFrames = 200;
  {
    Station st(port_);
    std::string all;
    for (long i = 0; i < kFrames; ++i) all += Frame("MN0", i * 10);
    ASSERT_TRUE(st.Send(all));
    ASSERT_TRUE(WaitVar("hj212_outbox_messages", kFrames, 10s)) << driver_->Log();
  }
  ASSERT_TRUE(broker_->Restart().ok());
  Subscribe();
  ASSERT_TRUE(WaitReceived(kFrames, 30s)) << driver_->Log();
  auto mark = [&] {
    std::ifstream f(spool + "/delivered");
    long v = 0;
    f >> v;
    return v;
  };
  EXPECT_TRUE(WaitUntil([&] { return mark() >= kFrames; }, 10s)) << "mark " << mark();
  ::kill(driver_->pid(), SIGKILL);
  driver_->Wait();
  StartDriver(1, "    qos: 1\n", outbox);
  {
    Station st(port_);
    ASSERT_TRUE(st.Send(Frame("MN0", kFrames * 10)));
  }
  // Anything replayed would arrive before this new point.
  ASSERT_TRUE(WaitReceived(kFrames + 1, 20s)) << driver_->Log();
  std::this_thread::sleep_for(200ms);
  auto values = ValuesByDevice(Received())["d0"];
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kFrames + 1));
  EXPECT_EQ(values.back(), kFrames * 10);
  EXPECT_EQ(driver_->Log().find("从磁盘恢复"), std::string::npos) << driver_->Log();
}

// A frozen broker (the process stopped: its TCP connections are still
// accepted by the kernel, nothing is answered) counts as an outage once it
// has taken nothing for mq.timeout (3 s here): logged, measured, and shown as
// a broker that is not connected. Nothing is lost when it wakes up.
TEST_F(Delivery, FrozenBrokerCountsAsAnOutage) {
  StartDriver(1, "    qos: 1\n");
  ASSERT_EQ(Var("hj212_broker_connected"), 1);
  ASSERT_EQ(::kill(broker_->pid(), SIGSTOP), 0);
  constexpr long kFrames = 20;
  {
    Station st(port_);
    std::string all;
    for (long i = 0; i < kFrames; ++i) all += Frame("MN0", i * 10);
    ASSERT_TRUE(st.Send(all));
    EXPECT_TRUE(WaitUntil(
        [&] { return driver_->Log().find("消息服务器不可用") != std::string::npos; }, 30s))
        << driver_->Log();
  }
  EXPECT_EQ(Var("hj212_broker_connected"), 0);
  EXPECT_GE(Var("hj212_broker_outage_seconds_total"), 3.0);
  ASSERT_EQ(::kill(broker_->pid(), SIGCONT), 0);
  ASSERT_TRUE(WaitReceived(kFrames, 30s)) << driver_->Log();
  EXPECT_TRUE(WaitUntil([&] { return Var("hj212_broker_connected") == 1; }, 10s));
  EXPECT_TRUE(
      WaitUntil([&] { return driver_->Log().find("消息服务器已恢复") != std::string::npos; }, 10s))
      << driver_->Log();
  auto values = ValuesByDevice(Received())["d0"];
  std::set<long> distinct(values.begin(), values.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kFrames));
}

// A delivery setting out of its range ends the start with a message naming it.
TEST_F(Delivery, OutOfRangeDeliverySettingEndsTheStart) {
  port_ = test::FreePort();
  {
    std::ofstream f(dir_.File("config.yaml"));
    f << "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: hj212\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker_->port() << "\n"
      << "outbox:\n  maxMessages: 0\n";
    std::ofstream s(dir_.File("start.json"));
    s << StartConfig(port_, 1);
  }
  auto d = Launch("range.log");
  ASSERT_TRUE(d.ok());
  if (!WaitUntil([&] { return !d.value()->Running(); }, 30s)) {
    d.value()->Stop();
    FAIL() << "the driver started with outbox.maxMessages: 0\n" << d.value()->Log();
  }
  EXPECT_EQ(ExitCode(d.value()->Wait()), 2);
  EXPECT_NE(d.value()->Log().find("outbox.maxMessages=0"), std::string::npos) << d.value()->Log();
}

// A spool folder that cannot be made is a start-up error naming the path.
TEST_F(Delivery, UnusableSpoolFolderEndsTheStart) {
  const std::string file = dir_.File("not-a-folder").string();
  { std::ofstream(file) << "x"; }
  port_ = test::FreePort();
  {
    std::ofstream f(dir_.File("config.yaml"));
    f << "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: hj212\n"
      << "log:\n  level: 4\n  output: stdout\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker_->port() << "\n"
      << "outbox:\n  dir: " << file << "/spool\n";
    std::ofstream s(dir_.File("start.json"));
    s << StartConfig(port_, 1);
  }
  auto d = Launch("bad.log");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ExitCode(d.value()->Wait()), 2);
  std::string log = d.value()->Log();
  EXPECT_NE(log.find("发送缓存目录不可用"), std::string::npos) << log;
  EXPECT_NE(log.find(file), std::string::npos) << log;
}

}  // namespace
}  // namespace hj
