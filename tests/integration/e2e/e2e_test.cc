// The whole road with the real program: a mosquitto broker, the platform
// stand-in, the hj212-driver process and station traffic over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim.h"
#include "station/protocol/hj212.h"
#include "support/broker_process.h"
#include "support/mqtt_subscriber.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace hj {
namespace {

using namespace std::chrono_literals;

// Builds one station packet: "##", the segment length as four decimal digits, the segment, then
// its CRC as four hex digits and CRLF. Length and CRC cover only `seg`, so they must be computed
// after `cn`, `mn` and `cp` are filled in. QN is fixed, so equal arguments give byte-identical
// packets.
std::string Frame(const std::string& mn, const std::string& cp, int cn = 2011) {
  std::string seg =
      fmt::format("QN=20240101120000000;ST=22;CN={};PW=123456;MN={};Flag=4;CP=&&{}&&", cn, mn, cp);
  return fmt::format("##{:04}{}{:04X}\r\n", seg.size(), seg, protocol::CalCrc(seg));
}

// Start configuration with one table holding one device, whose customID is the MN its packets
// carry. Doubled braces are literal braces for fmt, and `debug` prints as a JSON true or false.
// The port is not checked here, which lets a test pass 99999.
std::string StartConfig(int port, const std::string& table, const std::string& device,
                        const std::string& mn, bool debug = false) {
  return fmt::format(R"({{
  "id": "inst1", "debug": {}, "groupId": "g1",
  "device": {{"settings": {{"port": {}, "bufferSize": 4096}}}},
  "tables": [{{
    "id": "{}",
    "device": {{
      "tags": [
        {{"id": "temp", "name": "温度", "CN": "up2011", "pollutantCode": "a01012", "fieldType": "Rtd",
          "fixed": 1, "mod": 2}},
        {{"id": "flag", "name": "标记", "CN": "up2011", "pollutantCode": "a01012", "fieldType": "Flag"}},
        {{"id": "so2", "name": "二氧化硫", "CN": "up2011", "pollutantCode": "a21026", "fieldType": "Rtd",
          "tagValue": {{"minRaw": 0, "maxRaw": 100, "minValue": 0, "maxValue": 1000}},
          "range": {{"minValue": 0, "maxValue": 500, "active": "boundary"}}}}
      ],
      "settings": {{"useServerTime": "dataTime"}}
    }},
    "devices": [{{"id": "{}", "name": "排口1", "device": {{"settings": {{"customID": "{}"}}}}}}]
  }}]
}})",
                     debug, port, table, device, mn);
}

// Exit status of a wait status; -1 when the process was killed by a signal.
int ExitCode(int waitStatus) {
  // -1 lies outside the 0 to 255 of real exit statuses, so a driver killed by a signal fails every
  // comparison with an expected status.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock is looked at, so it runs at least once, and a
  // condition that came true during the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A station connection that only sends.
class Station {
 public:
  // A failed connect is only remembered in ok_; the constructor does not fail the test itself.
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
    // Without MSG_NOSIGNAL, writing to a connection the driver has closed would raise SIGPIPE and
    // end the whole test program. A partly accepted write counts as a failure.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
  }
  // True when the driver closed the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    // Splits milliseconds into whole seconds and microseconds, since tv_usec must stay below one
    // million: 200 ms becomes 0 s and 200000 us, 5 s becomes 5 s and 0 us. A zero timeout must not
    // be passed, because it would let recv wait without limit.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // Only an orderly close makes recv return 0. A timeout or a reset gives -1 and a received byte
    // gives 1, so all of these answer false.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Gives each test its own broker and temporary folder. The usual order is: make and start sim_ if
// the test needs a platform, write the configuration, subscribe, start the driver, then wait for
// its station port before connecting.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // DataTime carries no zone, and the expected epoch times below are for UTC+8, so the zone is
    // set before any process is started.
    setenv("TZ", "Asia/Shanghai", 1);
    auto b = test::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b.value());
  }

  // Writes config.yaml afresh, dropping earlier edits. sim_ must already be started when a test
  // uses one, as its port is read here; without it the platform address is port 1. `extra` follows
  // the last line of the mqtt section, so text without indentation starts a new top-level section.
  void WriteConfig(const std::string& extra = "", bool withName = true) {
    std::ofstream f(dir_.File("config.yaml"));
    f << "serviceId: s1\nproject: p1\n"
      << "driver:\n  id: d1\n"
      << (withName ? "  name: hj212\n" : "")
      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << (sim_ ? sim_->Port() : 1) << "\n"
      << "  waitTime: 200ms\n  health:\n    requestTime: 2s\n    retry: 3\n"
      << "log:\n  level: 5\n  format: json\n  output: stdout\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker_->port()
      << "\n    username: \"\"\n"
      << extra;
  }

  // Replaces the first `from` in the written configuration by `to`.
  void EditConfig(const std::string& from, const std::string& to) {
    // Needs an earlier WriteConfig. The inner scope closes the reader before the same file is
    // rewritten.
    std::string text;
    {
      std::ifstream f(dir_.File("config.yaml"));
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    auto p = text.find(from);
    // In a helper this assertion leaves only the helper: the test is marked as failed but its body
    // goes on.
    ASSERT_NE(p, std::string::npos);
    text.replace(p, from.size(), to);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a driver is started on it.
    std::ofstream(dir_.File("config.yaml")) << text;
  }

  // The driver with this test's configuration folder and `extra` options.
  Result<std::unique_ptr<test::Process>> StartDriver(const std::vector<std::string>& extra = {}) {
    // Returns once the process is started, not once it serves; callers wait for the station port
    // or for a log line.
    test::ProcessOptions o;
    o.argv = {HJ_DRIVER_BIN, "--config", dir_.path().string() + "/"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.logFile = dir_.File("driver.log");
    return test::Process::Start(o);
  }

  // Reads the file from its beginning on each call, so polling sees new lines. A file that does
  // not exist yet gives an empty string.
  std::string DriverLog() {
    std::ifstream f(dir_.File("driver.log"));
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  test::TempDir dir_{"hj-e2e"};
  std::unique_ptr<test::MosquittoBroker> broker_;
  // Null in tests without a platform; WriteConfig depends on this.
  std::unique_ptr<platformsim::Sim> sim_;
};

TEST_F(EndToEnd, PacketsBecomePointsStartReplacesAndSigtermShutsDown) {
  int port1 = test::FreePort();
  platformsim::Options so;
  so.startConfig = StartConfig(port1, "t1", "dev1", "STATION01");
  sim_ = std::make_unique<platformsim::Sim>(so);
  ASSERT_TRUE(sim_->Start().ok());
  WriteConfig();

  // Subscribed before the driver starts, so no point can be published while nobody listens.
  auto sub = test::MqttTestClient::Connect("127.0.0.1", broker_->port());
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE(sub.value()->Subscribe("data/#").ok());

  auto driver = StartDriver();
  ASSERT_TRUE(driver.ok()) << driver.error().message();
  ASSERT_TRUE(test::WaitForPort("127.0.0.1", port1, 20s)) << DriverLog();
  // An open station port shows only that the start configuration was applied. The second
  // configuration below travels over the link, so the test also waits for its streams.
  EXPECT_TRUE(sim_->WaitOpenStreams([](int n) { return n == 7; }, 10s));

  Station st(port1);
  ASSERT_TRUE(st.ok());
  // Two packets in one write; a value outside the range is replaced by the bound.
  ASSERT_TRUE(st.Send(
      Frame("STATION01", "DataTime=20240101120000;a01012-Rtd=12.46,a01012-Flag=N;a21026-Rtd=7.5") +
      Frame("STATION01", "DataTime=20240101120001;a21026-Rtd=60")));
  ASSERT_TRUE(sub.value()->WaitFor(2, 10s)) << DriverLog();
  auto msgs = sub.value()->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The checks below do not depend on arrival order. The payloads are equal up to the first field
  // name, and "flag" sorts before "so2", so the first packet's point comes first.
  std::sort(msgs.begin(), msgs.end(), [](auto& a, auto& b) { return a.payload < b.payload; });
  EXPECT_EQ(msgs[0].topic, "data/p1/t1/dev1");
  // so2 is scaled from 0-100 to 0-1000, so 7.5 becomes 75. temp is 12.46 rounded to one decimal,
  // 12.5, then doubled to 25; doubling first would give 24.9. The time is 12:00:00 at UTC+8, which
  // is 04:00:00 UTC.
  EXPECT_EQ(
      msgs[0].payload,
      R"({"id":"dev1","cid":"","source":"device","fields":{"flag":"N","so2":75,"temp":25},"time":1704081600000,"fieldTypes":{}})");
  // Raw 60 scales to 600, which is above maxValue 500. The limit therefore applies to the scaled
  // value, as the raw 60 would have passed.
  EXPECT_EQ(
      msgs[1].payload,
      R"({"id":"dev1","cid":"","source":"device","fields":{"so2":500},"time":1704081601000,"fieldTypes":{}})");

  // A second start configuration replaces the first: the old station is
  // disconnected and the new port serves the new table.
  int port2 = test::FreePort();
  platformsim::Request r;
  r.request = "start-2";
  // Its "debug" switches the log level, so the debug line of the shutdown shows.
  r.config = StartConfig(port2, "t2", "dev2", "STATION02", /*debug=*/true);
  ASSERT_TRUE(sim_->Send(platformsim::StreamKind::Start, r).ok());
  // The reply is matched by the request's id, so the reply to the first start configuration cannot
  // be taken for it.
  auto reply = sim_->WaitReply("start-2", 10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(st.ClosedByPeer(5s));
  ASSERT_TRUE(test::WaitForPort("127.0.0.1", port2, 10s));
  EXPECT_FALSE(test::CanConnect("127.0.0.1", port1));
  Station st2(port2);
  ASSERT_TRUE(st2.Send(Frame("STATION02", "DataTime=20240101120002;a01012-Rtd=1")));
  ASSERT_TRUE(sub.value()->WaitFor(3, 10s));
  // The subscriber counts from its subscription: two points from the first configuration and this
  // one make three, and the newest is last.
  EXPECT_EQ(sub.value()->Messages().back().topic, "data/p1/t2/dev2");

  // SIGTERM: the driver stops, then the link, then the queue; exit status 0.
  EXPECT_EQ(ExitCode(driver.value()->Stop(10s)), 0);
  std::string log = DriverLog();
  // Both positions are byte offsets: the version text must end exactly at the first newline, so it
  // closes the first line of the log.
  EXPECT_EQ(log.find("版本:  v4.0.13"), log.find('\n') - std::string("版本:  v4.0.13").size())
      << "the version line must come first:\n"
      << log.substr(0, 300);
  auto stopped = log.find("停止驱动完成");
  auto linkStopped = log.find("停止驱动管理连接");
  auto closed = log.find("关闭服务: 信号=terminated");
  // Each line is checked for presence before the order is compared: a missing one gives npos, the
  // largest value, and could pass as "later".
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(linkStopped, std::string::npos) << log;
  EXPECT_NE(closed, std::string::npos) << log;
  EXPECT_LT(stopped, linkStopped);
  EXPECT_LT(linkStopped, closed);
  EXPECT_EQ(log.find("tovask"), std::string::npos) << "a password reached the log";
}

TEST_F(EndToEnd, StartupFailuresExitWithTheirStatus) {
  WriteConfig("", /*withName=*/false);
  test::ProcessOptions o;
  o.argv = {HJ_DRIVER_BIN, "--config", dir_.path().string() + "/"};
  o.logFile = dir_.File("noname.log");
  auto rc = test::RunToEnd(o);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(ExitCode(rc.value()), 2);
  std::ifstream f(dir_.File("noname.log"));
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("驱动id或name不能为空"), std::string::npos) << out;

  // A folder without config.yaml. The output goes to dir_ instead, so this folder stays empty.
  test::TempDir empty("hj-e2e-empty");
  o.argv = {HJ_DRIVER_BIN, "--config", empty.path().string() + "/"};
  o.logFile = dir_.File("noconfig.log");
  rc = test::RunToEnd(o);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(ExitCode(rc.value()), 1);
  std::ifstream g(dir_.File("noconfig.log"));
  std::string out2((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  EXPECT_NE(out2.find("读取配置错误,"), std::string::npos) << out2;
  // The version line normally opens the log, so its absence shows that the configuration is read
  // before anything is logged.
  EXPECT_EQ(out2.find("版本"), std::string::npos) << "nothing is written before the config error";
}

// Each start-up failure names its cause and ends with its status.
TEST_F(EndToEnd, StartupErrorsNameTheirCause) {
  {
    // 99999 is above the highest TCP port, 65535. Only the case that passes --start-config uses
    // this file.
    std::ofstream f(dir_.File("start.json"));
    f << StartConfig(99999, "t1", "dev1", "STATION01");
  }
  // `prepare` fills a fresh folder with what the case needs, then the driver runs on it to its
  // end. `expected` must appear in the output and `absent` must not.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& dir)> prepare;
    std::vector<std::string> extraArgs;
    int exitCode;
    std::string expected;
    std::string absent;  // empty: nothing to check
  } cases[] = {
      // Reading /proc/self/mem at offset 0 fails with an I/O error.
      {"unreadable config file",
       [](const std::filesystem::path& d) {
         // The link can be opened, so it is the read that fails. Going on with an empty
         // configuration would instead complain about the missing id or name, which is the text
         // that must be absent.
         std::filesystem::create_symlink("/proc/self/mem", d / "config.yaml");
       },
       {},
       1,
       "读取配置错误, read ",
       "驱动id或name不能为空"},
      // The log file's folder cannot be made: its parent is a plain file.
      {"log file cannot be created",
       [this](const std::filesystem::path& d) {
         WriteConfig();
         // The log path runs through config.yaml as if it were a folder. That file exists once the
         // copy below is made, so creating the folder fails with "Not a directory".
         EditConfig(
             "output: stdout",
             fmt::format("output: file\n  outputFile: {}/config.yaml/driver.log", d.string()));
         std::filesystem::copy_file(dir_.File("config.yaml"), d / "config.yaml");
       },
       {},
       2,
       "初始化日志文件错误, 文件=",
       ""},
      // Standalone with a port outside 0-65535: no success line before the failure.
      {"port out of range",
       [this](const std::filesystem::path& d) {
         // Written anew, so the log file edit of the previous case does not carry over.
         WriteConfig();
         std::filesystem::copy_file(dir_.File("config.yaml"), d / "config.yaml");
       },
       {"--start-config", dir_.File("start.json").string()},
       1,
       "启动TCP服务端失败",
       "已启动, listening on"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps one case's configuration and output out of the next.
    test::TempDir d("hj-e2e-fail");
    c.prepare(d.path());
    test::ProcessOptions o;
    o.argv = {HJ_DRIVER_BIN, "--config", d.path().string() + "/"};
    o.argv.insert(o.argv.end(), c.extraArgs.begin(), c.extraArgs.end());
    o.logFile = d.File("out.log");
    auto rc = test::RunToEnd(o);
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(ExitCode(rc.value()), c.exitCode);
    std::ifstream f(d.File("out.log"));
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    if (!c.absent.empty()) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    }
    // The general message alone would also fit other causes; these two cases must pass on the
    // system's own error text too.
    if (c.name == "unreadable config file") {
      EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
    }
    if (c.name == "log file cannot be created") {
      EXPECT_NE(out.find((d.path() / "config.yaml/driver.log").string()), std::string::npos);
      EXPECT_NE(out.find("Not a directory"), std::string::npos) << out;
    }
  }
}

// Without a platform, a waitTime of 0 is used as 100ms (with a warning)
// instead of spinning the link supervision; the soft descriptor limit is
// raised to the hard one.
TEST_F(EndToEnd, LinkPauseFloorAndDescriptorLimit) {
  WriteConfig();  // no platform: port 1
  EditConfig("waitTime: 200ms", "waitTime: 0s");
  test::ProcessOptions o;
  // The shell lowers only the soft limit, then exec replaces it with the driver: HJ_DRIVER_BIN is
  // $0 and the rest is "$@". Because exec keeps the process id, the /proc lookup and the stop
  // below reach the driver and not a shell.
  o.argv = {"/bin/sh",     "-c",       "ulimit -Sn 256 && exec \"$0\" \"$@\"",
            HJ_DRIVER_BIN, "--config", dir_.path().string() + "/"};
  o.logFile = dir_.File("driver.log");
  auto driver = test::Process::Start(o);
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(WaitUntil([&] { return DriverLog().find("连接driver") != std::string::npos; }, 10s))
      << DriverLog();
  // Gives the supervision time to repeat. Pauses of 100 ms allow about 20 attempts in 2 s, while a
  // loop without a pause would log far more.
  std::this_thread::sleep_for(2s);
  std::string limits;
  {
    // Read while the driver runs, because its /proc entry goes away with the process.
    std::ifstream f(fmt::format("/proc/{}/limits", driver.value()->pid()));
    for (std::string line; std::getline(f, line);)
      if (line.rfind("Max open files", 0) == 0) limits = line;
  }
  std::string log = DriverLog();
  EXPECT_EQ(ExitCode(driver.value()->Stop(10s)), 0);

  EXPECT_NE(log.find("driverGrpc.waitTime=0s 过短, 按 100ms 使用"), std::string::npos) << log;
  std::size_t dials = 0;
  for (auto p = log.find("连接driver"); p != std::string::npos; p = log.find("连接driver", p + 1))
    ++dials;
  EXPECT_LE(dials, 20u) << "the link supervision spins";

  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  // After the label come the soft and the hard column. They are read as text, so "unlimited" works
  // as well as a number.
  std::istringstream in(limits.substr(std::string("Max open files").size()));
  std::string soft, max;
  in >> soft >> max;
  EXPECT_EQ(soft, max) << limits;
  // Equality alone would also hold if the hard limit were 256; this shows that the soft limit
  // really rose.
  EXPECT_NE(soft, "256") << limits;
  EXPECT_NE(log.find(fmt::format("文件描述符上限: soft={} (启动时 256), hard={}", soft, max)),
            std::string::npos)
      << log;
}

// After a renewal of the platform link the platform sends the same start
// configuration again: the station connections stay and nothing they send
// is lost.
TEST_F(EndToEnd, RelinkWithTheSameStartConfigurationKeepsStations) {
  int port = test::FreePort();
  platformsim::Options so;
  so.startConfig = StartConfig(port, "t1", "dev1", "STATION01");
  sim_ = std::make_unique<platformsim::Sim>(so);
  ASSERT_TRUE(sim_->Start().ok());
  WriteConfig();
  auto sub = test::MqttTestClient::Connect("127.0.0.1", broker_->port());
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub.value()->Subscribe("data/#").ok());
  auto driver = StartDriver();
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(test::WaitForPort("127.0.0.1", port, 20s)) << DriverLog();
  // Counts the answers to start configurations. The first is awaited before stations send, so a
  // second one can only follow from the restart.
  auto startReplies = [&] {
    std::size_t n = 0;
    for (const auto& r : sim_->Replies())
      if (r.kind == platformsim::StreamKind::Start) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return startReplies() == 1; }, 10s));

  Station st(port);
  ASSERT_TRUE(st.ok());
  // A station sending every 5 ms while the platform restarts and the link is
  // renewed.
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread station([&] {
    // Runs until the flag is cleared or a send fails. `sent` grows only after a successful send,
    // so it is the number of points to expect; the values run 1, 2, 3 and so on.
    while (sending) {
      // Distinct values: identical frames would count as retransmissions.
      if (!st.Send(Frame("STATION01",
                         "DataTime=20240101120000;a01012-Rtd=" + std::to_string(sent.load() + 1))))
        break;
      ++sent;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(sim_->Restart().ok());
  // Kept in a variable and asserted only after the join, since destroying a thread that is still
  // joinable ends the program through std::terminate.
  bool resent = WaitUntil([&] { return startReplies() >= 2; }, 20s);
  // Keeps the station sending a little longer, so frames sent after the repeated configuration are
  // covered too.
  std::this_thread::sleep_for(300ms);
  sending = false;
  station.join();
  ASSERT_TRUE(resent) << DriverLog();
  EXPECT_TRUE(sub.value()->WaitFor(static_cast<std::size_t>(sent.load()), 10s))
      << sub.value()->Count() << " of " << sent.load() << " points\n"
      << DriverLog();
  // WaitFor is satisfied by at least this many points; the exact count also rules out duplicates.
  EXPECT_EQ(sub.value()->Count(), static_cast<std::size_t>(sent.load()));
  // An open, silent connection runs into the 200 ms receive timeout, which counts as not closed.
  EXPECT_FALSE(st.ClosedByPeer(200ms));
  std::string log = DriverLog();
  EXPECT_NE(log.find("启动驱动: 配置未变化"), std::string::npos) << log;
  EXPECT_EQ(log.find("停止驱动..."), std::string::npos) << log;
  EXPECT_EQ(ExitCode(driver.value()->Stop(10s)), 0);
}

TEST_F(EndToEnd, StandaloneModeRunsWithoutThePlatform) {
  int port = test::FreePort();
  {
    std::ofstream f(dir_.File("start.json"));
    f << StartConfig(port, "t1", "dev1", "STATION01");
  }
  // The platform settings are still written, with port 1, so the last check shows that
  // --start-config keeps the driver from dialling although an address is configured.
  WriteConfig(
      fmt::format("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n", test::FreePort()));
  auto sub = test::MqttTestClient::Connect("127.0.0.1", broker_->port());
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub.value()->Subscribe("data/#").ok());
  auto driver = StartDriver({"--start-config", dir_.File("start.json").string()});
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(test::WaitForPort("127.0.0.1", port, 20s)) << DriverLog();
  Station st(port);
  ASSERT_TRUE(st.Send(Frame("STATION01", "DataTime=20240101120000;a01012-Rtd=1")));
  ASSERT_TRUE(sub.value()->WaitFor(1, 10s)) << DriverLog();
  EXPECT_EQ(sub.value()->Messages()[0].topic, "data/p1/t1/dev1");
  EXPECT_EQ(ExitCode(driver.value()->Stop(10s)), 0);
  EXPECT_EQ(DriverLog().find("连接driver"), std::string::npos)
      << "standalone must not dial the platform";
}

// After the first signal the driver stops listening: a second one during a
// stop that hangs (the outbox draining for a minute to a broker that is
// gone) ends the process at once, by the signal's default action.
TEST_F(EndToEnd, SecondSignalDuringAHangingStopEndsTheProcess) {
  int port = test::FreePort();
  {
    std::ofstream f(dir_.File("start.json"));
    f << StartConfig(port, "t1", "dev1", "STATION01");
  }
  // One minute is well beyond the 20 s waits below, so an end within them cannot be the drain
  // running out.
  WriteConfig("outbox:\n  drainTimeout: 1m\n");
  auto driver = StartDriver({"--start-config", dir_.File("start.json").string()});
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(test::WaitForPort("127.0.0.1", port, 20s)) << DriverLog();
  // Stopped before the station sends, so the point has nowhere to go and stays in the outbox.
  broker_->Stop();
  Station st(port);
  ASSERT_TRUE(st.Send(Frame("STATION01", "DataTime=20240101120000;a01012-Rtd=1")));
  // Lets the driver read the frame and queue its point; with an empty outbox the stop would have
  // nothing to wait for.
  std::this_thread::sleep_for(300ms);
  const pid_t pid = driver.value()->pid();
  // Sent with kill because the test needs the driver still running afterwards, in the middle of
  // its stop.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The station server is down; the outbox holds the point for the minute.
  ASSERT_TRUE(WaitUntil([&] { return DriverLog().find("停止驱动完成") != std::string::npos; }, 20s))
      << DriverLog();
  // Shows that the stop really hangs; otherwise the second signal would prove nothing.
  ASSERT_TRUE(driver.value()->Running());
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return !driver.value()->Running(); }, 20s)) << DriverLog();
  int status = driver.value()->Stop();
  // A handled signal would end in a normal exit with a status. Death by SIGTERM itself shows that
  // the default action was back in place.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace hj
