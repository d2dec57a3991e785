// Connection and health supervision against platform-sim: the dial line,
// the health answers, stream counting and renewal, Stop.
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace hj::platform::test {
namespace {

using platformsim::HealthAnswer;
using platformsim::StreamKind;

// A loopback port nothing listens on (bound, then released).
int DeadPort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice. After the close
  // another process could take the port, so it is best used at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Start of the record written for each dial, so counting it counts the connections attempted.
constexpr const char* kDial = "连接driver: 配置=";

TEST_F(LinkTest, DialLogsTheSettingsWithFieldNames) {
  StartClient();
  auto recs = logs->Find(kDial);
  ASSERT_EQ(recs.size(), 1u);
  // Doubled braces are literal ones in a fmt format; only the single pair after "Port:" takes a
  // value.
  EXPECT_EQ(recs[0]["msg"], fmt::format("连接driver: 配置={{Host:127.0.0.1 Port:{} Health:{{"
                                        "RequestTime:500ms Retry:3}} WaitTime:100ms "
                                        "Timeout:10s Limit:4}}",
                                        sim->Port()));
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["module"], "运行驱动");
  for (const char* p :
       {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    // Has to be an exact match: "批量执行指令: stream连接成功" contains "执行指令: stream连接成功", so a search by
    // substring would count two.
    EXPECT_EQ(logs->CountExact(std::string(p) + ": stream连接成功"), 1u) << p;
  }
  for (const auto& r : logs->Find("stream连接成功")) {
    if (r["msg"] == "执行指令: stream连接成功") {
      EXPECT_EQ(r["module"], "执行指令");
    }
  }
  EXPECT_EQ(logs->Find("httpProxy: stream连接成功")[0]["module"], "Http代理");
}

TEST_F(LinkTest, UnreachableServiceIsGivenUpAfterFourAttempts) {
  // Has to come after SetUp, which writes the simulator's port, and before the client starts.
  config::Cfg().DriverGrpc.Port = DeadPort();
  StartClient(false);
  // The second dial marks the end of the first link run, so all its failed attempts are in the log
  // by now.
  ASSERT_TRUE(logs->WaitFor(kDial, 2, 20s));
  long at = 0;
  // Retry is 3, which allows the first attempt and three more. Each search starts at the previous
  // hit, so the order is checked as well.
  for (int i = 1; i <= 4; ++i) {
    at = logs->IndexOf(fmt::format("健康检查: 健康检查第 {} 次错误", i), at);
    ASSERT_GE(at, 0) << "attempt " << i;
    auto rec = logs->Records()[at];
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["module"], "健康检查");
    EXPECT_NE(rec["detail"].get<std::string>().find("Unavailable"), std::string::npos);
  }
  long second = logs->IndexOf(kDial, logs->IndexOf(kDial) + 1);
  EXPECT_GT(second, at);  // the new dial comes after the fourth attempt
  EXPECT_EQ(logs->IndexOf("健康检查: 健康检查第 5 次错误"), -1);
  EXPECT_EQ(client->StreamCount(), 0);
  EXPECT_GE(logs->Count("schema: stream创建错误"), 1u);
  EXPECT_EQ(logs->Count("stream连接成功"), 0u);
}

TEST_F(LinkTest, ServiceUnknownRenewsAfterOneAttempt) {
  sim->SetHealth(HealthAnswer{.status = 3});
  StartClient();
  ASSERT_TRUE(logs->WaitFor(kDial, 2, 10s));
  EXPECT_GE(logs->Count("健康检查: 服务端未找到本驱动服务"), 1u);
  auto calls = sim->HealthCalls();
  ASSERT_FALSE(calls.empty());
  size_t fromFirst = 0;
  // Calls from one connection share a peer address. A single call from the first peer shows that
  // the answer was not retried before the link was renewed.
  for (const auto& c : calls) fromFirst += c.peer == calls[0].peer;
  EXPECT_EQ(fromFirst, 1u);
  // All seven streams come back on the new connection.
  ASSERT_TRUE(sim->WaitOpenStreams([](int n) { return n == 7; }, 10s));
}

TEST_F(LinkTest, NotServingKeepsTheLinkSilently) {
  sim->SetHealth(HealthAnswer{.status = 2});
  StartClient();
  // Six calls are more than the four attempts Retry allows, so if this answer counted as a
  // failure, a second dial would have been logged by now.
  ASSERT_TRUE(sim->WaitHealthCalls(6, 10s));
  EXPECT_EQ(logs->Count(kDial), 1u);
  for (const auto& r : logs->Records()) {
    if (r.value("module", "") == "健康检查") {
      EXPECT_NE(r["level"], "ERROR") << r.dump();
    }
  }
  // One distinct peer means that every health call came over the same connection.
  std::set<std::string> peers;
  for (const auto& c : sim->HealthCalls()) peers.insert(c.peer);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(sim->OpenStreams(), 7);
}

TEST_F(LinkTest, ServingErrorEntriesAreLoggedOneEach) {
  // Covers both ways a code is printed: 1 appears by name as "Start", 7 as the plain number.
  sim->SetHealth(HealthAnswer{.status = 1, .errors = {{1, "启动失败"}, {7, "other"}}});
  StartClient();
  ASSERT_TRUE(logs->WaitFor("健康检查: code=7,错误=other", 1, 10s));
  auto recs = logs->Find("健康检查: code=Start,错误=启动失败");
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_GE(logs->Count("健康检查: 正常"), 1u);
  EXPECT_EQ(logs->Count(kDial), 1u);
}

TEST_F(LinkTest, MissingStreamRenewsTheConnection) {
  // Set before the client starts, so the first connection reaches only six of its seven streams.
  // For the same reason StartClient must not wait for them.
  sim->RefuseStreams(StreamKind::Run, true);
  StartClient(false);
  ASSERT_TRUE(logs->WaitFor("健康检查: 找到流数量不匹配,应为=7,实际为=6", 1, 10s));
  auto rec = logs->Find("健康检查: 找到流数量不匹配")[0];
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["module"], "健康检查");
  // Lifted before the renewal is awaited, so that a later connection can open all seven.
  sim->RefuseStreams(StreamKind::Run, false);
  ASSERT_TRUE(logs->WaitFor(kDial, 2, 10s));
  ASSERT_TRUE(sim->WaitOpenStreams([](int n) { return n == 7; }, 10s));
  ASSERT_TRUE(logs->WaitFor("健康检查: 找到流数量=7", 1, 10s));
}

TEST_F(LinkTest, EndedStreamIsReopenedAfterThePause) {
  StartClient();
  ASSERT_TRUE(sim->EndStream(StreamKind::Debug));
  ASSERT_TRUE(logs->WaitForExact("调试: stream创建错误", 1, 10s));
  auto err = logs->FindExact("调试: stream创建错误")[0];
  EXPECT_EQ(err["module"], "调试");
  EXPECT_NE(err["detail"].get<std::string>().find("Canceled"), std::string::npos);
  // The second success in total: one from the start, one from the reopening.
  ASSERT_TRUE(logs->WaitForExact("调试: stream连接成功", 2, 10s));
  // Seven streams from the start and the reopened one make 8.
  WaitReopened(8);
  // Shows that the new stream carries requests: the driver refuses commands by default, which
  // comes back as code 400.
  EXPECT_EQ(Roundtrip(StreamKind::Debug, {})["code"], 400);
}

TEST_F(LinkTest, LostConnectionGetsTheStartConfigurationAgain) {
  sim->SetStartConfig(R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})");
  StartClient();
  auto starts = [&] {
    // The driver is called from the client's side while this polls, so the size is read under its
    // lock.
    std::lock_guard lk(driver->mu);
    return driver->starts.size();
  };
  for (int i = 0; i < 500 && starts() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(starts(), 1u);
  // The index was filled from the start configuration, where device d1 belongs to table t1.
  EXPECT_EQ(index->Resolve("d1").table, "t1");
  ASSERT_TRUE(sim->Restart().ok());  // every connection dropped
  ASSERT_TRUE(sim->WaitOpenStreams([](int n) { return n == 7; }, 15s));
  // An open stream does not mean that the start request has been handled yet, so the second one is
  // polled for separately.
  for (int i = 0; i < 1000 && starts() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(LinkTest, RetryZeroMakesOneAttemptAndCountsEveryCycle) {
  config::Cfg().DriverGrpc.Health.Retry = 0;
  StartClient();
  ASSERT_TRUE(logs->WaitFor("健康检查: 找到流数量=7", 3, 10s));
  // Stopped before counting, so that no new records change the numbers between the comparisons
  // below.
  StopClient();
  // One dial per link run: with no retry a link ends at a cycle whose only
  // attempt failed or whose comparison found streams missing (on a busy
  // machine a request can time out, or the first cycle come before all seven
  // streams are open); and a comparison in (nearly) every cycle.
  EXPECT_EQ(logs->Count(kDial), 1u + logs->Count("健康检查: 找到流数量不匹配") +
                                    logs->Count("健康检查: 健康检查第 1 次错误"));
  EXPECT_EQ(logs->Count("健康检查: 健康检查第 2 次错误"), 0u);
  // One cycle may be missing its result, because the stop can cut it off after its start was
  // logged.
  EXPECT_GE(logs->Count("健康检查: 找到流数量=") + logs->Count("健康检查: 健康检查第 1 次错误"),
            logs->Count("健康检查: 开始") - 1);

  // Unreachable: the first failed attempt ends the cycle.
  logs = std::make_shared<LogCapture>();
  // The logger has to be pointed at the new capture, which starts empty, so the counts below do
  // not include the first half.
  log::Config lc;
  lc.Format = "json";
  lc.Level = log::DebugLevel;
  log::InitLoggerWithSink(lc, logs);
  config::Cfg().DriverGrpc.Port = DeadPort();
  StartClient(false);
  ASSERT_TRUE(logs->WaitFor(kDial, 3, 10s));
  // The third dial means that two link runs have ended, each with a failed first attempt.
  EXPECT_GE(logs->Count("健康检查: 健康检查第 1 次错误"), 2u);
  EXPECT_EQ(logs->Count("健康检查: 健康检查第 2 次错误"), 0u);
}

TEST_F(LinkTest, StopEndsEveryStreamAtOnce) {
  StartClient();
  // Stop is called directly and the client is kept, as StopClient would destroy it before its
  // stream count can be read.
  client->Stop();
  ASSERT_TRUE(sim->WaitOpenStreams([](int n) { return n == 0; }, 5s));
  EXPECT_TRUE(client->WaitStopped(10s));
  EXPECT_EQ(logs->Count("停止驱动管理连接"), 1u);
  EXPECT_EQ(logs->Count("通过上下文关闭stream检查"), 7u);
  EXPECT_EQ(client->StreamCount(), 0);
  // Nothing dials again.
  std::this_thread::sleep_for(300ms);
  // The pause before this is three times the configured WaitTime of 100 ms, so a redial would have
  // had time to show.
  EXPECT_EQ(logs->Count(kDial), 1u);
}

TEST_F(LinkTest, StopWithoutLinkRun) {
  client = std::make_unique<Client>(app, driver, index);
  // Stopping a client that was never started still logs its record, and WaitStopped then has
  // nothing to wait for.
  client->Stop();
  auto recs = logs->Find("停止驱动管理连接");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["module"], "运行驱动");
  EXPECT_TRUE(client->WaitStopped(1s));
}

}  // namespace
}  // namespace hj::platform::test
