// The station driver: start configurations, restarts, refusals.
#include <gtest/gtest.h>

#include "station/model/schema.h"
#include "station/server/driver.h"
#include "station_support.h"

namespace hj::station {
namespace {

using namespace testing;

// Each test gets one driver, one recording application and one log capture, and drives the driver
// through Start, Stop and real loopback connections. The driver is declared last and so is
// destroyed first, while the application and the captured logs it was used with still exist.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = CaptureLogs(log::InfoLevel); }
  void TearDown() override {
    // Stop also succeeds on a driver that is not running, so tests that stopped it themselves or
    // never got a server up end here too.
    EXPECT_TRUE(driver.Stop(Context(), app).ok());
    EXPECT_TRUE(WaitQuiet());
  }
  // Returns what was found even if the wait gave up before `n` records arrived, so a caller that
  // needs the count has to check the size.
  std::vector<nlohmann::json> WaitLogs(std::string_view part, std::size_t n = 1) {
    WaitUntil([&] { return logs->Find(part).size() >= n; });
    return logs->Find(part);
  }
  // Position of the first record whose msg contains `part`.
  std::size_t IndexOf(std::string_view part) {
    auto all = logs->Records();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i]["msg"].get<std::string>().find(part) != std::string::npos) return i;
    // No match gives the number of records, one past the last valid position.
    return all.size();
  }

  // The module name set here is what the tests expect in the "module" field of the driver's own
  // records; the server's records carry another one.
  Context ctx = Context().WithModule("启动驱动");
  std::shared_ptr<LogCapture> logs;
  RecordingApp app;
  TcpServerDriver driver;
};

// One table with one device. The MN is padded with a space on both sides, while the stations send
// it bare, so each test that expects a point also relies on the configured MN being trimmed.
nlohmann::json Tables(std::string mn, std::string deviceId = "D1") {
  return {TableJson("tbl", {TagJson("t_a01012", "a01012"), TagJson("t_flag", "a01012", "Flag")},
                    {DeviceJson(deviceId, " " + mn + " ")})};
}

TEST_F(DriverTest, StartPublishesMergedDevices) {
  std::uint16_t port = FreePort();
  std::string config = ConfigJson(port, Tables("ST01"), "grp1");
  ASSERT_TRUE(driver.Start(ctx, app, config).ok());
  EXPECT_EQ(driver.GroupId(), "grp1");
  Station st(port);
  st.Send(Packet("ST01"));
  ASSERT_TRUE(app.WaitPoints(1));
  Point p = app.Points()[0];
  EXPECT_EQ(p.Table, "tbl");
  EXPECT_EQ(p.ID, "D1");
  // Both tags read the same factor, a01012, so one frame gives one point with two fields in tag
  // order: the measured value as a number and its Flag as a string.
  ASSERT_EQ(p.Fields.size(), 2u);
  EXPECT_EQ(p.Fields[0].Tag.ID, "t_a01012");
  EXPECT_EQ(p.Fields[0].Value.f64(), 12.5);
  EXPECT_EQ(p.Fields[1].Tag.ID, "t_flag");
  ASSERT_EQ(p.Fields[1].Value.kind(), Any::Kind::String);
  EXPECT_EQ(p.Fields[1].Value.str(), "N");

  auto first = logs->Find("启动驱动, 驱动配置, ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["msg"], "启动驱动, 驱动配置, " + config);
  // The server's "服务已启动, listening on" first: success is announced only
  // once the port is open.
  auto started = logs->Find(fmt::format("已启动, listening on :{}", port));
  // The search text is also contained in the server's longer message, so both records match, in
  // the order they were logged.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["msg"], fmt::format("服务已启动, listening on :{}", port));
  EXPECT_EQ(started[0]["module"], "TCP服务器");
  EXPECT_EQ(started[1]["msg"], fmt::format("已启动, listening on :{}", port));
  EXPECT_EQ(started[1]["group"], "grp1");
  EXPECT_EQ(started[1]["module"], "启动驱动");

  EXPECT_TRUE(driver.Stop(ctx, app).ok());
  auto stopping = logs->Find("停止驱动...");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0]["group"], "grp1");
  EXPECT_EQ(logs->Find("停止驱动完成").size(), 1u);
  EXPECT_TRUE(st.WaitClosed());
  // The driver sent nothing back for the upload before it closed the connection.
  EXPECT_EQ(st.Received(), 0u);
  EXPECT_FALSE(CanConnect(port));
  logs->Clear();
  EXPECT_TRUE(driver.Stop(ctx, app).ok());  // nothing running: nothing logged
  EXPECT_TRUE(logs->Records().empty());
}

TEST_F(DriverTest, RestartDisconnectsOldStationsBeforeListening) {
  std::uint16_t port = FreePort();
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("OLD", "D_OLD"))).ok());
  Station old(port);
  old.Send(Packet("OLD"));
  ASSERT_TRUE(app.WaitPoints(1));
  logs->Clear();
  // There is no Stop in between: Start itself has to take down the old server, which still holds
  // the same port.
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("NEW", "D_NEW"))).ok());
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_LT(IndexOf("停止驱动完成"), IndexOf("服务已启动"));
  Station st(port);
  // OLD goes first on the same connection. Once NEW has arrived as the second point overall, the
  // OLD frame before it is known to have produced none.
  st.Send(Packet("OLD") + Packet("NEW"));
  ASSERT_TRUE(app.WaitPoints(2));
  EXPECT_EQ(app.Points()[1].ID, "D_NEW");
  WaitLogs("解析结果: 根据MN=OLD 未找到设备");
}

// The platform sends the same start configuration again after each renewal
// of the link: the running server, its stations and the registry stay.
TEST_F(DriverTest, IdenticalConfigurationKeepsTheServerAndItsStations) {
  std::uint16_t port = FreePort();
  std::string config = ConfigJson(port, Tables("ST01"), "grp1");
  ASSERT_TRUE(driver.Start(ctx, app, config).ok());
  auto server = driver.CurrentServer();
  Station st(port);
  st.Send(Packet("ST01"));
  ASSERT_TRUE(app.WaitPoints(1));
  logs->Clear();

  // The same document, and the same configuration written differently
  // (members reordered, names in another letter case).
  nlohmann::json reordered = nlohmann::json::parse(config);
  // Besides changing the letter case, this moves the member: the json object keeps its keys
  // sorted, and an upper-case G sorts before lower-case letters. The indented dump changes the
  // whitespace as well, so comparing the raw text would not find the two equal.
  reordered["GroupId"] = reordered["groupId"];
  reordered.erase("groupId");
  for (const std::string& again : {config, reordered.dump(2)}) {
    ASSERT_TRUE(driver.Start(ctx, app, again).ok());
    EXPECT_EQ(driver.CurrentServer(), server);
  }
  auto kept = logs->Find("启动驱动: 配置未变化");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["group"], "grp1");
  EXPECT_TRUE(logs->Find("停止驱动").empty());
  st.Send(Packet("ST01"));
  ASSERT_TRUE(app.WaitPoints(2));
  // Still one client: the station's original connection carried the second frame, without a
  // reconnect.
  EXPECT_EQ(server->ClientCount(), 1u);

  // A different configuration (here only the group) replaces the server.
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("ST01"), "grp2")).ok());
  EXPECT_NE(driver.CurrentServer(), server);
  EXPECT_TRUE(st.WaitClosed());
}

// A start whose listen failed is not "running": the same configuration is
// tried again instead of being kept.
TEST_F(DriverTest, IdenticalConfigurationRetriesAFailedListen) {
  std::uint16_t port = FreePort();
  // A second driver occupies the port, so the first Start fails at bind. Once it stops, the very
  // same configuration string can succeed.
  TcpServerDriver other;
  ASSERT_TRUE(other.Start(ctx, app, ConfigJson(port, Tables("X"))).ok());
  std::string config = ConfigJson(port, Tables("X"));
  ASSERT_FALSE(driver.Start(ctx, app, config).ok());
  EXPECT_TRUE(other.Stop(ctx, app).ok());
  ASSERT_TRUE(driver.Start(ctx, app, config).ok());
  EXPECT_EQ(driver.CurrentServer()->ListeningPort(), port);
}

// 70000 is above 65535, the highest TCP port, so the start fails on the address itself and not on
// a port conflict.
TEST_F(DriverTest, InvalidPortFailsAndStopStillStopsTheServer) {
  auto st = driver.Start(ctx, app, ConfigJson(70000, Tables("X")));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(logs->Find("已启动, listening on").empty()) << "success announced before the failure";
  // The returned error wraps the server's message in the driver's prefix, while the log record
  // below keeps the inner message alone in "detail".
  EXPECT_EQ(st.error().message(),
            "启动驱动: 启动服务失败, TCP 服务启动失败: address 70000: invalid port");
  auto logged = logs->Find("启动TCP服务端失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_EQ(logged[0]["msg"], "启动TCP服务端失败");
  EXPECT_EQ(logged[0]["detail"], "TCP 服务启动失败: address 70000: invalid port");
  EXPECT_EQ(logged[0]["group"], "grp");
  // The failed start still leaves something to stop: Stop logs both its messages here, unlike a
  // Stop with nothing running, which logs none.
  ASSERT_TRUE(driver.Stop(ctx, app).ok());
  EXPECT_EQ(logs->Find("停止驱动...").size(), 1u);
  EXPECT_EQ(logs->Find("停止驱动完成").size(), 1u);
}

TEST_F(DriverTest, PortInUseFails) {
  std::uint16_t port = FreePort();
  TcpServerDriver other;
  ASSERT_TRUE(other.Start(ctx, app, ConfigJson(port, Tables("X"))).ok());
  auto st = driver.Start(ctx, app, ConfigJson(port, Tables("X")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            fmt::format("启动驱动: 启动服务失败, 启动服务失败, addr = :{}, listen tcp :{}: bind: "
                        "address already in use",
                        port, port));
  // TearDown stops only the fixture's driver, so this local one has to be stopped here.
  EXPECT_TRUE(other.Stop(ctx, app).ok());
}

TEST_F(DriverTest, UndecodableConfiguration) {
  // Two syntax errors: plain text, and a full configuration whose opening brace becomes a bracket,
  // so that it no longer matches the closing one.
  for (std::string config : {std::string("not json"), ConfigJson(0, nullptr).replace(0, 1, "[")}) {
    logs->Clear();
    auto st = driver.Start(ctx, app, config);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("解析配置失败, ", 0), 0u) << st.error().message();
    ASSERT_NE(st.error().cause(), nullptr);
    auto logged = logs->Find("启动驱动: 解析配置失败, config = ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["msg"], "启动驱动: 解析配置失败, config = " + config);
    EXPECT_EQ(logged[0]["detail"], st.error().cause()->message());
  }
  // Valid JSON can fail as well: the port is a string here where a number is expected, and the
  // error has the same prefix as a syntax error.
  auto st = driver.Start(ctx, app, R"({"device": {"settings": {"port": "10212"}}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("解析配置失败, ", 0), 0u);
}

// An empty table list is logged as an error, yet Start returns ok. The old server is gone
// afterwards, so its station is disconnected and the port is closed.
TEST_F(DriverTest, NoTablesStopsThePreviousServerAndListensOnNothing) {
  std::uint16_t port = FreePort();
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("X"))).ok());
  Station st(port);
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, nlohmann::json::array())).ok());
  auto none = logs->Find("启动驱动: 无设备表信息");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["level"], "ERROR");
  EXPECT_EQ(driver.CurrentServer(), nullptr);
  EXPECT_TRUE(st.WaitClosed());
  EXPECT_FALSE(CanConnect(port));
}

TEST_F(DriverTest, TableWithoutDevicesIsSkipped) {
  std::uint16_t port = FreePort();
  nlohmann::json tables = Tables("X");
  tables.push_back(TableJson("empty", {TagJson("t", "a01012")}, nlohmann::json::array()));
  // This table has no device member at all, in contrast to the empty list above; both are skipped
  // with the same message, and the valid table is still served.
  tables.push_back({{"id", "missing"}});
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, tables)).ok());
  EXPECT_EQ(logs->Find("启动驱动: 设备表=empty没有添加资产").size(), 1u);
  EXPECT_EQ(logs->Find("启动驱动: 设备表=missing没有添加资产").size(), 1u);
  EXPECT_NE(driver.CurrentServer(), nullptr);
  Station st(port);
  st.Send(Packet("X"));
  EXPECT_TRUE(app.WaitPoints(1));
}

TEST_F(DriverTest, BufferSizeDefaultsTo4096) {
  std::uint16_t port = FreePort();
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("X"), "grp", -1)).ok());
  Station ok(port);
  std::string frame = Packet("X");
  // Junk and frame together are exactly 4096 bytes: a 96-byte frame, for example, gets 4000 bytes
  // of padding. The frame must still be found behind the junk.
  ok.Send(std::string(4096 - frame.size(), 'x') + frame);
  ASSERT_TRUE(app.WaitPoints(1));
  Station tooLong(port);
  // A frame start with no end, 2 + 4095 = 4097 bytes, is one byte more than the buffer takes, so
  // the station is disconnected.
  tooLong.Send("##" + std::string(4095, 'x'));
  EXPECT_TRUE(tooLong.WaitClosed());
  EXPECT_EQ(WaitLogs("frame too long").size(), 1u);
}

TEST_F(DriverTest, PortZeroListensOnTheDefaultPort) {
  auto st = driver.Start(ctx, app, ConfigJson(0, Tables("X")));
  // The default port is fixed, unlike those from FreePort, so another process may hold it; that
  // says nothing about the driver, and the test is skipped.
  if (!st.ok() && st.error().message().find("address already in use") != std::string::npos)
    GTEST_SKIP() << "port 10212 is in use";
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(driver.CurrentServer()->ListeningPort(), 10212);
  EXPECT_EQ(logs->Find("已启动, listening on :10212").size(), 2u);
}

TEST_F(DriverTest, FirstApplicationIsKept) {
  std::uint16_t port = FreePort();
  RecordingApp second;
  ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, Tables("X"))).ok());
  // The configuration is identical, so the running server is kept and goes on publishing to the
  // application of the first Start. `second` is destroyed before TearDown runs, so the driver must
  // not hold on to it.
  ASSERT_TRUE(driver.Start(ctx, second, ConfigJson(port, Tables("X"))).ok());
  Station st(port);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(second.Count(), 0u);
}

TEST_F(DriverTest, CommandsAreRefused) {
  struct Case {
    std::function<Result<nlohmann::json>()> call;
    std::string_view text;
  } cases[] = {
      {[&] { return driver.Run(ctx, app, hj::Command{}); }, "不支持下发指令"},
      {[&] { return driver.BatchRun(ctx, app, BatchCommand{}); }, "不支持批量写入指令"},
      {[&] { return driver.WriteTag(ctx, app, hj::Command{}); }, "不支持数据点写入"},
      {[&] { return driver.Debug(ctx, app, "{}"); }, "不支持 debug"},
      {[&] { return driver.HttpProxy(ctx, app, "GET", {}, ""); }, "不支持 http 代理"},
  };
  // The pass without a group has to come first: once Start has succeeded, the driver adds the
  // configured group to its records.
  for (bool withGroup : {false, true}) {
    if (withGroup) {
      ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(FreePort(), nullptr, "g7")).ok());
    }
    for (const auto& c : cases) {
      // Cleared for each case, so that the single record expected below is the refusal of this
      // call.
      logs->Clear();
      auto r = c.call();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.text);
      auto recs = logs->Records();
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0]["level"], "WARN");
      EXPECT_EQ(recs[0]["msg"], c.text);
      EXPECT_EQ(recs[0]["module"], "启动驱动");
      if (withGroup) {
        EXPECT_EQ(recs[0]["group"], "g7");
      } else {
        // Before the first Start the field is absent, not present with an empty value.
        EXPECT_FALSE(recs[0].contains("group"));
      }
    }
  }
}

TEST_F(DriverTest, SchemaIsTheDocument) {
  auto r = driver.Schema(ctx, app);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Schema);
}

// Start and Stop from several threads while stations connect (run under TSan).
TEST_F(DriverTest, ConcurrentStartsAndStops) {
  std::uint16_t port = FreePort();
  std::string config = ConfigJson(port, Tables("X"));
  std::atomic<bool> go{true};
  std::thread stations([&] {
    while (go) {
      // While the driver is stopped nothing listens and connecting can throw; the loop just tries
      // again until `go` is cleared.
      try {
        Station st(port);
        st.Send(Packet("X"));
      } catch (const std::exception&) {
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The offset by `t` mixes the calls: in each round one thread stops while the other two
        // start. For i = 0 that is thread 0, for i = 1 thread 2, for i = 2 thread 1.
        if ((i + t) % 3 == 0)
          EXPECT_TRUE(driver.Stop(ctx, app).ok());
        else {
          auto st = driver.Start(ctx, app, config);
          // Two starts at the same moment must both succeed, so they may not compete for the port;
          // the later one has to find the configuration already running or replace the server in
          // order.
          EXPECT_TRUE(st.ok()) << st.error().message();
        }
        auto r = driver.Run(ctx, app, hj::Command{});
        EXPECT_FALSE(r.ok());
      }
    });
  // The starting and stopping threads are joined before `go` is cleared, so stations keep
  // connecting for as long as the server changes.
  for (auto& t : threads) t.join();
  go = false;
  stations.join();
  // Whether a server runs now depends on which call came last, so one more Start gives a known
  // state before checking that frames still arrive.
  ASSERT_TRUE(driver.Start(ctx, app, config).ok());
  std::size_t before = app.Count();
  Station st(port);
  st.Send(Packet("X"));
  EXPECT_TRUE(app.WaitPoints(before + 1));
}

}  // namespace
}  // namespace hj::station
