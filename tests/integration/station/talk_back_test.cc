// Clock sync and recovery of missed data with the real program, real
// station-sim data loggers and a real mosquitto: a station asking for the
// time and one whose clock is off get theirs set; history lost while the
// driver was stopped is asked back after its restart and published once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/broker_process.h"
#include "support/diag_client.h"
#include "support/mqtt_subscriber.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace hj {
namespace {

using namespace std::chrono_literals;

// Devices d1..dn for the stations LG001..LGn; tag "v" from a01012's minute
// (2051) average, "r" from the real-time (2011) value; points carry the
// packet's DataTime.
std::string StartConfig(int port, int devices) {
  std::string devs;
  for (int i = 1; i <= devices; ++i) {
    if (i > 1) devs += ",";
    devs += fmt::format(
        R"({{"id":"d{}","name":"d{}","device":{{"settings":{{"customID":"LG{:03}"}}}}}})", i, i, i);
  }
  return fmt::format(R"({{
  "id": "inst1", "groupId": "g1",
  "device": {{"settings": {{"port": {}, "bufferSize": 4096}}}},
  "tables": [{{
    "id": "t1",
    "device": {{
      "tags": [
        {{"id": "v", "name": "v", "CN": "up2051", "pollutantCode": "a01012", "fieldType": "Avg"}},
        {{"id": "r", "name": "r", "CN": "up2011", "pollutantCode": "a01012", "fieldType": "Rtd"}}
      ],
      "settings": {{"useServerTime": "dataTime"}}
    }},
    "devices": [{}]
  }}]
}})",
                     port, devs);
}

class StationsTalkBack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = test::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b.value());
    auto s = test::MqttTestClient::Connect("127.0.0.1", broker_->port());
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s.value()->Subscribe("data/#").ok());
    sub_ = std::move(s.value());
    port_ = test::FreePort();
    diagPort_ = test::FreePort();
  }

  void WriteConfig(int devices, const std::string& station) {
    std::ofstream(dir_.File("start.json")) << StartConfig(port_, devices);
    std::ofstream(dir_.File("config.yaml"))
        << "serviceId: s1\nproject: p1\ndriver:\n  id: d1\n  name: hj212\n"
        << "log:\n  level: 4\n  format: json\n  output: stdout\n"
        << "mq:\n  type: mqtt\n  timeout: 3s\n  mqtt:\n    host: 127.0.0.1\n    port: "
        << broker_->port() << "\n    username: \"\"\n    qos: 1\n"
        << "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" << diagPort_ << "\"\n"
        << "station:\n  commandTimeout: 2s\n  stateDir: " << dir_.path().string() << "/state\n"
        << station;
  }

  void StartDriver() {
    test::ProcessOptions o;
    o.argv = {HJ_DRIVER_BIN, "--config", dir_.path().string() + "/", "--start-config",
              dir_.File("start.json").string()};
    o.logFile = dir_.File(fmt::format("driver{}.log", runs_++));
    o.env = {{"TZ", "Asia/Shanghai"}};
    auto d = test::Process::Start(o);
    ASSERT_TRUE(d.ok()) << d.error().message();
    driver_ = std::move(d.value());
    ASSERT_TRUE(test::WaitForPort("127.0.0.1", port_, 30s)) << driver_->Log();
  }

  // station-sim --logger with `args`; its event lines go to `log`.
  std::unique_ptr<test::Process> StartStations(const std::string& log,
                                               std::vector<std::string> args) {
    test::ProcessOptions o;
    o.argv = {HJ_STATION_SIM,
              "--logger",
              "--events",
              "--duration",
              "0",
              "--port",
              std::to_string(port_),
              "--mn-pattern",
              "LG%03d",
              "-k",
              "2",
              "--reconnect-delay",
              "0.3"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.logFile = dir_.File(log);
    o.env = {{"TZ", "Asia/Shanghai"}};
    auto s = test::Process::Start(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s.value()) : nullptr;
  }

  double Var(const char* name) { return test::DiagVar(diagPort_, name); }
  std::string Metrics() { return test::DiagGet(diagPort_, "/metrics"); }

  // Point times per device of field `field`, in arrival order.
  std::map<std::string, std::vector<std::int64_t>> Times(const std::string& field) {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& m : sub_->Messages()) {
      auto j = nlohmann::json::parse(m.payload);
      if (j["fields"].contains(field))
        out[j["id"].get<std::string>()].push_back(j["time"].get<std::int64_t>());
    }
    return out;
  }

  // The event lines of a station-sim holding all of `parts`.
  static std::vector<nlohmann::json> Events(const test::Process& p,
                                            const std::vector<std::string>& parts) {
    std::vector<nlohmann::json> out;
    std::istringstream in(p.Log());
    for (std::string line; std::getline(in, line);) {
      bool all = line.starts_with("{\"event\"");
      for (const auto& x : parts) all = all && line.find(x) != std::string::npos;
      if (all) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  template <class F>
  bool WaitUntil(F f, std::chrono::milliseconds timeout = 90s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return f();
  }

  test::TempDir dir_;
  std::unique_ptr<test::MosquittoBroker> broker_;
  std::unique_ptr<test::MqttTestClient> sub_;
  std::unique_ptr<test::Process> driver_;
  int port_ = 0, diagPort_ = 0, runs_ = 0;
};

// A station asking for the time (2017 and 2025) gets 9013 and then its clock
// set; one whose clock is ten minutes behind gets it set once, and its skew
// shows in /metrics.
TEST_F(StationsTalkBack, ClockSyncOnRequestAndOnSkew) {
  WriteConfig(3, "  timeSync: true\n  maxClockSkew: 2m\n  timeSyncInterval: 1h\n");
  StartDriver();
  auto asking = StartStations("asking.log", {"--mn-start", "1", "--no-uploads", "--ask-time"});
  auto behind = StartStations("behind.log", {"--mn-start", "2", "--cn", "2011", "--interval", "1",
                                             "--clock-offset", "-600"});
  auto asking2025 = StartStations("asking2025.log",
                                  {"--mn-start", "3", "--no-uploads", "--ask-time", "--hj2025"});
  ASSERT_TRUE(asking && behind && asking2025);
  ASSERT_TRUE(WaitUntil([&] {
    return !Events(*asking, {"clockSet"}).empty() && !Events(*behind, {"clockSet"}).empty() &&
           !Events(*asking2025, {"clockSet"}).empty();
  })) << driver_->Log();
  // The 9013 answer came before the request to set the clock.
  ASSERT_EQ(Events(*asking, {"notification"}).size(), 1u) << asking->Log();
  auto set = Events(*asking, {"clockSet"}).front();
  EXPECT_EQ(set["systemTime"].get<std::string>().size(), 14u);
  EXPECT_LT(std::abs(set["stepMs"].get<std::int64_t>()), 10000) << set;
  EXPECT_EQ(Events(*asking2025, {"clockSet"}).front()["systemTime"].get<std::string>().size(), 17u);
  auto step = Events(*behind, {"clockSet"}).front()["stepMs"].get<std::int64_t>();
  EXPECT_GT(step, 590000);
  EXPECT_LT(step, 610000);
  // Uploads on the corrected clock: the skew gauge comes back near 0, and
  // no second 1012 within the interval.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string m = Metrics();
    const auto at = m.find("hj212_station_clock_skew_seconds{mn=\"LG002\"} ");
    if (at == std::string::npos) return false;
    return std::abs(std::stod(m.substr(at + 45))) < 30;
  })) << Metrics();
  const std::size_t uploads = Times("r")["d2"].size();
  ASSERT_TRUE(WaitUntil([&] { return Times("r")["d2"].size() >= uploads + 5; }));
  EXPECT_EQ(Events(*behind, {"clockSet"}).size(), 1u) << behind->Log() << driver_->Log();
  EXPECT_EQ(Events(*behind, {"command", "1012"}).size(), 1u);
}

// Minute data of three stations at 60 station-seconds per real second; the
// driver is stopped for about six station-minutes and started again. Every
// minute comes to the broker exactly once, the hole filled by refills.
TEST_F(StationsTalkBack, RefillAfterDriverRestart) {
  WriteConfig(3, "  refill:\n    after: 3m\n");
  StartDriver();
  auto stations = StartStations(
      "stations.log", {"-c", "3", "--cn", "2051", "--interval", "60", "--clock-speed", "60"});
  ASSERT_TRUE(stations);
  ASSERT_TRUE(WaitUntil([&] {
    auto t = Times("v");
    return t.size() == 3 && t["d1"].size() >= 3 && t["d2"].size() >= 3 && t["d3"].size() >= 3;
  })) << driver_->Log();
  EXPECT_EQ(driver_->Stop(20s), 0);
  std::map<std::string, std::int64_t> lastBefore;
  for (auto& [dev, ts] : Times("v")) lastBefore[dev] = *std::max_element(ts.begin(), ts.end());
  // Six real seconds: six station-minutes without a driver (the scenario,
  // not a wait for a result).
  std::this_thread::sleep_for(6s);
  StartDriver();
  // Contiguous minutes from before the stop to well after the restart.
  auto contiguous = [&] {
    auto times = Times("v");
    if (times.size() != 3) return false;
    for (auto& [dev, ts] : times) {
      std::set<std::int64_t> distinct(ts.begin(), ts.end());
      if (*distinct.rbegin() < lastBefore[dev] + 12 * 60000) return false;
      std::int64_t expect = *distinct.begin();
      for (std::int64_t t : distinct) {
        if (t != expect) return false;
        expect = t + 60000;
      }
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(contiguous)) << driver_->Log();
  for (auto& [dev, ts] : Times("v")) {
    std::set<std::int64_t> distinct(ts.begin(), ts.end());
    EXPECT_EQ(distinct.size(), ts.size()) << dev << ": a minute published twice";
  }
  EXPECT_EQ(Var("hj212_refill_requests_total"), 3);
  EXPECT_EQ(Var("hj212_refill_failures_total"), 0);
  EXPECT_GE(Var("hj212_refill_frames_total"), 3 * 4);
  EXPECT_EQ(Var("hj212_refill_points_total"), Var("hj212_refill_frames_total"));
  EXPECT_EQ(Events(*stations, {"history"}).size(), 3u);
}

}  // namespace
}  // namespace hj
