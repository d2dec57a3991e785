// The TCP server over real loopback connections, with its own registry so
// that the registry can be inspected.
#include <gtest/gtest.h>

#include <set>

#include "station/model/merge_config.h"
#include "station/server/io_runtime.h"
#include "station/server/message_id.h"
#include "station/server/tcp_server.h"
#include "station_support.h"

namespace hj::station {
namespace {

using namespace testing;

// Two I/O threads, whatever the machine: the test of a connection waiting
// while stations on another thread are served needs a second one. Set before
// any test starts the threads.
const bool kTwoIoThreads = SetIoThreads(2);

// The merged devices of one table given as start-configuration JSON.
std::vector<Device> Merged(const nlohmann::json& table) {
  Table t;
  EXPECT_TRUE(Decode(table, "table", t).ok());
  return mergeConfig(std::move(t)).Devices;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = CaptureLogs(log::InfoLevel); }
  void TearDown() override {
    SetFrameHookForTesting(nullptr);
    app.SetOpen(true);
    if (server) server->stop();
    EXPECT_TRUE(WaitQuiet());
  }
  void Start(const nlohmann::json& table, std::int64_t bufferSize = 4096) {
    mgr = DeviceMgr::NewDeviceMgr(ctx, Merged(table));
    server = TcpServer::newTcpServer(ctx, mgr, &app).value();
    ASSERT_TRUE(server->start(0, bufferSize).ok());
    port = server->ListeningPort();
    ASSERT_NE(port, 0);
  }
  // Records whose msg contains `part`, waiting until there are `n`.
  std::vector<nlohmann::json> WaitLogs(std::string_view part, std::size_t n = 1) {
    WaitUntil([&] { return logs->Find(part).size() >= n; });
    return logs->Find(part);
  }

  Context ctx = Context().WithModule("启动驱动").WithGroup("grp");
  std::shared_ptr<LogCapture> logs;
  RecordingApp app;
  std::shared_ptr<DeviceMgr> mgr;
  std::shared_ptr<TcpServer> server;
  std::uint16_t port = 0;
};

nlohmann::json OneTagTable(nlohmann::json devices) {
  return TableJson("tbl", {TagJson("t_a01012", "a01012")}, devices);
}

TEST_F(ServerTest, TwoPacketsInOneWriteGiveTwoPointsPerDevice) {
  Start(OneTagTable({DeviceJson("D1", "ST01"), DeviceJson("D2", "ST01")}));
  Station st(port);
  st.Send(Packet("ST01") + Packet("ST01", "a01012-Rtd=13.5"));
  ASSERT_TRUE(app.WaitPoints(4));
  auto points = app.Points();
  std::map<std::string, std::vector<double>> byDevice;
  for (const Point& p : points) {
    EXPECT_EQ(p.Table, "tbl");
    EXPECT_EQ(p.CID, "");
    EXPECT_EQ(p.UnixTime, kPacketTimeMs);
    ASSERT_TRUE(p.FieldTypes.has_value());
    EXPECT_TRUE(p.FieldTypes->empty());
    ASSERT_EQ(p.Fields.size(), 1u);
    EXPECT_EQ(p.Fields[0].Tag.ID, "t_a01012");
    ASSERT_EQ(p.Fields[0].Value.kind(), Any::Kind::Float64);
    byDevice[p.ID].push_back(p.Fields[0].Value.f64());
  }
  for (auto& [id, values] : byDevice) std::sort(values.begin(), values.end());
  EXPECT_EQ(byDevice["D1"], (std::vector<double>{12.5, 13.5}));
  EXPECT_EQ(byDevice["D2"], (std::vector<double>{12.5, 13.5}));
  EXPECT_EQ(mgr->GetClient("ST01")->RemoteAddr(), st.Addr());

  // The connection's life in the log, with the module of each side.
  auto accepted = logs->Find("新客户端接入, TcpClient = " + st.Addr());
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["module"], "TCP服务器");
  EXPECT_EQ(accepted[0]["group"], "grp");
  EXPECT_EQ(logs->Find("新客户端接入完成, TcpClient = " + st.Addr()).size(), 1u);
  auto receiving = logs->Find("开始接收客户端数据: " + st.Addr());
  ASSERT_EQ(receiving.size(), 1u);
  EXPECT_EQ(receiving[0]["module"], "TCP客户端");
  EXPECT_EQ(logs->Find("服务已启动, listening on :0").size(), 1u);
  EXPECT_EQ(logs->Find("开始接受客户端连接").size(), 1u);
  EXPECT_EQ(st.Received(), 0u);  // nothing is ever sent to a station
}

// The id is a hash of the frame's data area, computed only when the
// application reads it.
TEST_F(ServerTest, PointsCarryAMessageIdWhenTheApplicationReadsIt) {
  Start(OneTagTable({DeviceJson("D1", "ST01")}));
  Station st(port);
  const std::string frame = Packet("ST01");
  const std::string id = PointMessageId("ST01", "up2011", frame, "D1");
  ASSERT_EQ(id.size(), 32u);
  st.Send(frame);
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(app.Points()[0].MessageId, id);

  app.SetWantsMessageIds(false);
  st.Send(Packet("ST01", "a01012-Rtd=13.5"));
  ASSERT_TRUE(app.WaitPoints(2));
  EXPECT_EQ(app.Points()[1].MessageId, "");

  app.SetWantsMessageIds(true);  // a reused point slot gets its id again
  const std::string third = Packet("ST01", "a01012-Rtd=14.5");
  st.Send(third);
  ASSERT_TRUE(app.WaitPoints(3));
  EXPECT_EQ(app.Points()[2].MessageId, PointMessageId("ST01", "up2011", third, "D1"));
  EXPECT_NE(app.Points()[2].MessageId, id);
}

TEST_F(ServerTest, OnlyDevicesWithMatchingTagsGetPoints) {
  // D2's own tag replaces the table tag of the same id.
  nlohmann::json d2Tags = {TagJson("t_a01012", "a99999")};
  Start(OneTagTable({DeviceJson("D1", "X"), DeviceJson("D2", "X", d2Tags)}));
  Station st(port);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  auto warn = WaitLogs("未从 values 字段中解析出有效数据");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["msg"].get<std::string>().rfind(
                "未从 values 字段中解析出有效数据, customId = X, data = {ID:X CID: Time:", 0),
            0u);
  EXPECT_TRUE(warn[0]["msg"].get<std::string>().ends_with(" , <nil>"));
  Settle();
  auto points = app.Points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].ID, "D1");
  ASSERT_NE(mgr->GetClient("X"), nullptr);
  EXPECT_EQ(mgr->GetClient("X")->RemoteAddr(), st.Addr());
  EXPECT_TRUE(logs->Find("处理数据包失败").empty());
}

// Two connections carrying one MN: whichever delivered data last is the
// MN's connection, also when one takes it back after the other had it.
TEST_F(ServerTest, TheLatestReporterOfAnMnWinsEachTime) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  Station a(port), b(port);
  const struct {
    Station* from;
    const char* value;
  } steps[] = {{&a, "1"}, {&a, "2"}, {&b, "3"}, {&a, "4"}, {&a, "5"}, {&b, "6"}};
  std::size_t n = 0;
  for (const auto& s : steps) {
    s.from->Send(Packet("X", fmt::format("a01012-Rtd={},a01012-Flag=N", s.value)));
    ASSERT_TRUE(app.WaitPoints(++n));
    ASSERT_NE(mgr->GetClient("X"), nullptr);
    EXPECT_EQ(mgr->GetClient("X")->RemoteAddr(), s.from->Addr()) << "after value " << s.value;
  }
}

TEST_F(ServerTest, PacketOfOtherCnFillsNoTag) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  Station st(port);
  st.Send(Packet("X", "a01012-Rtd=12.5", "2051"));
  auto failed = WaitLogs("处理数据包失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_NE(failed[0]["msg"].get<std::string>().find("处理数据包失败, remoteAddr = " + st.Addr() +
                                                     ", 返回结果全部解析失败, data = ##"),
            std::string::npos);
  EXPECT_EQ(logs->Find("未从 values 字段中解析出有效数据, customId = X").size(), 1u);
  Settle();
  EXPECT_EQ(app.Count(), 0u);
  EXPECT_EQ(mgr->GetClient("X"), nullptr);
}

TEST_F(ServerTest, ServerTimeDeviceGetsTheClock) {
  Start(OneTagTable(
      {DeviceJson("D1", "X", nullptr, "serverTime"), DeviceJson("D2", "X", nullptr, "dataTime")}));
  std::int64_t before = NowMs();
  Station st(port);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(2));
  std::int64_t after = NowMs();
  for (const Point& p : app.Points()) {
    if (p.ID == "D1") {
      EXPECT_GE(p.UnixTime, before);
      EXPECT_LE(p.UnixTime, after);
    } else {
      EXPECT_EQ(p.UnixTime, kPacketTimeMs);
    }
  }
}

TEST_F(ServerTest, UnknownMnLogsTwoLines) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  Station st(port);
  st.Send(Packet("NOBODY"));
  auto failed = WaitLogs("处理数据包失败");
  auto notFound = logs->Find("解析结果: 根据MN=NOBODY 未找到设备");
  ASSERT_EQ(notFound.size(), 1u);
  EXPECT_EQ(notFound[0]["level"], "WARN");
  EXPECT_EQ(notFound[0]["module"], "TCP客户端");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["msg"].get<std::string>().find("返回结果全部解析失败"), std::string::npos);
  // The warning comes first.
  auto all = logs->Records();
  std::size_t iWarn = 0, iFail = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string m = all[i]["msg"];
    if (m.find("未找到设备") != std::string::npos) iWarn = i;
    if (m.find("处理数据包失败") != std::string::npos) iFail = i;
  }
  EXPECT_LT(iWarn, iFail);
}

TEST_F(ServerTest, PacketsWithoutMnOrValuesGiveNoPoint) {
  Start(OneTagTable({DeviceJson("D1", "X"), DeviceJson("D2", "X")}));
  Station st(port);
  // A blank MN, then a packet whose PNum=0 leaves its values empty.
  st.Send(Frame(Segment("  ", "2011", "DataTime=20240101120000;a01012-Rtd=1")) +
          Frame("QN=1;ST=22;CN=2011;PW=1;MN=X;PNum=0;Flag=4;CP=&&a01012-Rtd=1&&"));
  auto failed = WaitLogs("处理数据包失败", 2);
  ASSERT_EQ(failed.size(), 2u);
  auto blank = logs->Find("解析结果: id 字段为空, result = ");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0]["msg"],
            "解析结果: id 字段为空, result = {    1704081600000 up2011 map[a01012-Rtd:1]}");
  EXPECT_EQ(blank[0]["level"], "WARN");
  auto empty = logs->Find("解析结果: values 为空, customId = X");
  EXPECT_EQ(empty.size(), 2u);  // once per device of X
  Settle();
  EXPECT_EQ(app.Count(), 0u);
}

TEST_F(ServerTest, RejectedFrameIsLoggedAndTheConnectionGoesOn) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  auto crcBefore = metrics::M().framesRejectedCrc.Get();
  std::string bad = Packet("X");
  bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';  // CRC digit
  Station st(port);
  st.Send(bad + "garbage before the next frame" + Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  auto failed = WaitLogs("处理数据包失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["msg"].get<std::string>().find("数据段CRC与报文不符"), std::string::npos);
  EXPECT_EQ(metrics::M().framesRejectedCrc.Get(), crcBefore + 1);
}

TEST_F(ServerTest, StationClosingItsSideLeavesTableAndRegistry) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  auto st = std::make_unique<Station>(port);
  std::string addr = st->Addr();
  st->Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetClient("X") != nullptr; }));
  EXPECT_EQ(server->ClientCount(), 1u);
  st.reset();
  WaitLogs("停止接收数据: " + addr);
  ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
  EXPECT_EQ(mgr->GetClient("X"), nullptr);
  EXPECT_TRUE(logs->Find("从客户端读取数据异常").empty());  // a clean end of stream
}

TEST_F(ServerTest, BytesBeyondTheLimitEndTheConnection) {
  struct Case {
    std::int64_t limit;
    std::size_t fits, tooMany;
  } cases[] = {{4096, 4000, 4097}, {100, 1000, 1025}, {1'000'000, 32768, 32769}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    if (server) server->stop();
    ASSERT_TRUE(WaitQuiet());
    logs->Clear();
    Start(OneTagTable({DeviceJson("D1", "X")}), c.limit);
    // A limit beyond any frame's need is cut, and the log says so.
    EXPECT_EQ(
        logs->Find(fmt::format("bufferSize = {} 超过上限, 每个连接的缓冲区按 32768 字节", c.limit))
            .size(),
        c.limit > kMaxBufferSize ? 1u : 0u);
    std::size_t pointsBefore = app.Count();
    auto tooLongBefore = metrics::M().framesRejectedTooLong.Get();
    // Stray bytes in front of a frame are fine while they fit.
    Station ok(port);
    std::string frame = Packet("X");
    ok.Send(std::string(c.fits - frame.size(), 'x') + frame);
    ASSERT_TRUE(app.WaitPoints(pointsBefore + 1));

    // A header whose frame never ends.
    Station st(port);
    st.Send("##" + std::string(c.tooMany - 2, 'x'));
    auto err = WaitLogs("从客户端读取数据异常");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["msg"],
              "从客户端读取数据异常, remoteAddr = " + st.Addr() + ", frame too long");
    EXPECT_EQ(err[0]["level"], "ERROR");
    WaitLogs("停止接收数据: " + st.Addr());
    EXPECT_TRUE(st.WaitClosed());  // released, so its socket is closed
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    EXPECT_EQ(metrics::M().framesRejectedTooLong.Get(), tooLongBefore + 1);
  }
}

TEST_F(ServerTest, StopClosesConnectionsAndListener) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < 3; ++i) stations.push_back(std::make_unique<Station>(port));
  ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 3; }));
  server->stop();
  EXPECT_EQ(server->ClientCount(), 0u);
  EXPECT_FALSE(CanConnect(port));
  for (auto& s : stations) {
    EXPECT_TRUE(s->WaitClosed());
    EXPECT_EQ(s->Received(), 0u);
    WaitLogs("停止接收数据: " + s->Addr());
  }
  // A stop is no read error: each connection just ends.
  EXPECT_TRUE(logs->Find("use of closed network connection").empty());
  EXPECT_TRUE(logs->Find("停止服务失败").empty());
  server.reset();
}

// On stop, our side is shut down first, so the station sees the end, and
// what it wrote until it saw that is still read for a moment: here a frame
// written right after.
TEST_F(ServerTest, StopReadsWhatTheStationWroteUntilItSawTheEnd) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  Station st(port);
  st.Send(Packet("X", "a01012-Rtd=1"));
  ASSERT_TRUE(app.WaitPoints(1));
  TcpServer::StopResult r;
  std::thread stopper([&] { r = server->stop(); });
  EXPECT_TRUE(st.WaitClosed());
  st.Send(Packet("X", "a01012-Rtd=2"));
  stopper.join();
  ASSERT_EQ(app.Count(), 2u);
  EXPECT_EQ(app.Points()[1].Fields.at(0).Value.f64(), 2);
  EXPECT_GE(r.framesProcessed, 1u);  // the first may still have been finishing
  EXPECT_EQ(r.connectionsCut, 0u);
  WaitLogs("停止接收数据: " + st.Addr());
}

TEST_F(ServerTest, StopWithoutListeningLogsTheFailure) {
  mgr = DeviceMgr::NewDeviceMgr(ctx, std::vector<Device>{});
  auto s = TcpServer::newTcpServer(ctx, mgr, &app).value();
  s->stop();
  auto recs = logs->Find("停止服务失败");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
}

TEST_F(ServerTest, StartFailures) {
  mgr = DeviceMgr::NewDeviceMgr(ctx, std::vector<Device>{});
  auto s = TcpServer::newTcpServer(ctx, mgr, &app).value();
  auto st = s->start(70000, 4096);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "TCP 服务启动失败: address 70000: invalid port");
  EXPECT_EQ(s->start(-1, 4096).error().message(), "TCP 服务启动失败: address -1: invalid port");

  Start(OneTagTable({DeviceJson("D1", "X")}));
  auto other = TcpServer::newTcpServer(ctx, mgr, &app).value();
  st = other->start(port, 4096);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), fmt::format("启动服务失败, addr = :{}, listen tcp :{}: bind: "
                                              "address already in use",
                                              port, port));
}

TEST_F(ServerTest, FailedPublicationIsLoggedAndTheNextPointWritten) {
  Start(OneTagTable({DeviceJson("D1", "X"), DeviceJson("D2", "X")}));
  app.OnWrite([](const Point& p) -> Status {
    if (p.ID == "D1") return Error("broker down");
    return OkStatus();
  });
  Station st(port);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  auto failed = WaitLogs("发送实时数据失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["msg"], "发送实时数据失败, remoteAddr = " + st.Addr() +
                                  ", point = {tbl D1  [{t_a01012 12.5}] 1704081600000 map[]}, "
                                  "broker down");
  EXPECT_EQ(app.Points().at(0).ID, "D2");
}

TEST_F(ServerTest, FaultInProcessingDropsOnlyThatFrame) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  std::atomic<int> n{0};
  app.OnWrite([&](const Point&) -> Status {
    if (n++ == 0) throw std::runtime_error("boom");
    return OkStatus();
  });
  Station st(port);
  st.Send(Packet("X"));
  auto panic = WaitLogs("客户端解析数据 panic,错误: ");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_NE(panic[0]["msg"].get<std::string>().find("boom"), std::string::npos);
  EXPECT_EQ(panic[0]["module"], "TCP客户端");
  EXPECT_EQ(WaitLogs("客户端解析数据 panic,stack: ").size(), 1u);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_EQ(server->ClientCount(), 1u);
}

void ThrowOnPanicFrame(std::string_view frame) {
  if (frame.find("MN=PANIC") != std::string_view::npos) throw std::runtime_error("receive fault");
}

TEST_F(ServerTest, FaultInReceiveCleansUpTheConnection) {
  Start(OneTagTable({DeviceJson("D1", "X"), DeviceJson("D2", "PANIC")}));
  SetFrameHookForTesting(&ThrowOnPanicFrame);
  Station st(port);
  st.Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  ASSERT_TRUE(WaitUntil([&] { return mgr->GetClient("X") != nullptr; }));
  st.Send(Packet("PANIC"));
  auto panic = WaitLogs("客户端接收 panic,错误: ");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_NE(panic[0]["msg"].get<std::string>().find("receive fault"), std::string::npos);
  EXPECT_EQ(panic[0]["module"], "TCP服务器");
  EXPECT_EQ(WaitLogs("客户端接收 panic,stack: ").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
  EXPECT_EQ(mgr->GetClient("X"), nullptr);
  EXPECT_TRUE(st.WaitClosed());
}

TEST_F(ServerTest, DebugLinesAreWrittenWhenEnabled) {
  logs = CaptureLogs(log::DebugLevel);
  Start(OneTagTable({DeviceJson("D1", "X")}));
  Station st(port);
  std::string frame = Packet("X");
  st.Send(frame);
  ASSERT_TRUE(app.WaitPoints(1));
  auto bytes = WaitLogs("从客户端读取到数据, remoteAddr = " + st.Addr() + ", [35 35 48 ");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0]["level"], "DEBUG");
  EXPECT_TRUE(bytes[0]["msg"].get<std::string>().ends_with(" 13 10]"));
  auto received = logs->Find("接收到数据包: ##");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["module"], "设备上传报文");
  // The frame as it came, but for the station's password.
  std::string shown = frame;
  shown.replace(shown.find("PW=") + 3, 6, "******");
  ASSERT_NE(frame.find("PW=123456;"), std::string::npos);
  EXPECT_EQ(received[0]["msg"], "接收到数据包: " + shown);
  EXPECT_EQ(logs->Find("解析数据: customId = X, tags = [{ID:t_a01012 ").size(), 1u);
}

// A connection is not read while one of its frames is being processed (TCP
// holds the station back instead of memory growing), other stations are
// still served, and once processing goes on every frame is published in the
// order it was sent.
TEST_F(ServerTest, AConnectionWaitsWhileItsFrameIsProcessedAndKeepsItsOrder) {
  Start(OneTagTable({DeviceJson("D1", "X")}));
  // The thread count is fixed once the threads run.
  ASSERT_TRUE(kTwoIoThreads);
  EXPECT_FALSE(SetIoThreads(1));
  EXPECT_EQ(IoThreadCount(), 2);
  app.SetOpen(false);
  constexpr int kFrames = 3000;
  auto before = metrics::M().framesReceived.Get();
  Station st(port);
  std::string all;
  for (int i = 0; i < kFrames; ++i) all += Packet("X", fmt::format("a01012-Rtd={}", i));
  std::thread sender([&] { st.Send(all); });
  ASSERT_TRUE(WaitUntil([&] { return metrics::M().framesReceived.Get() - before >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(metrics::M().framesReceived.Get() - before, 1u);

  // Connections are spread over the I/O threads round robin: of one new
  // connection per thread, those on the other threads are served meanwhile.
  std::vector<std::unique_ptr<Station>> others;
  for (int i = 0; i < IoThreadCount(); ++i) {
    others.push_back(std::make_unique<Station>(port));
    others.back()->Send(Packet("X", "a01012-Rtd=-1"));
  }
  EXPECT_TRUE(WaitUntil([&] { return metrics::M().framesReceived.Get() - before >= 2u; }));

  app.SetOpen(true);
  EXPECT_TRUE(app.WaitPoints(kFrames + IoThreadCount(), 20000ms));
  sender.join();
  std::vector<double> values;
  for (const Point& p : app.Points())
    if (p.Fields.at(0).Value.f64() >= 0) values.push_back(p.Fields.at(0).Value.f64());
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(values[i], i) << i;
}

// Many stations at once, with stop while traffic flows (run under TSan).
TEST_F(ServerTest, ManyStationsConcurrently) {
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 0; i < 16; ++i)
    devices.push_back(DeviceJson(fmt::format("D{}", i), fmt::format("MN{}", i)));
  Start(OneTagTable(devices));
  constexpr int kPerStation = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      Station st(port);
      std::string mn = fmt::format("MN{}", i);
      for (int k = 0; k < kPerStation; ++k) st.Send(Packet(mn, fmt::format("a01012-Rtd={}", k)));
      WaitUntil([&] { return mgr->GetClient(mn) != nullptr; });
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(app.WaitPoints(16 * kPerStation, 30000ms));

  // Traffic while the server stops: nothing crashes, everything is cleaned up.
  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      try {
        Station st(port);
        while (go) st.Send(Packet(fmt::format("MN{}", i)));
      } catch (const std::exception&) {
      }
    });
  std::this_thread::sleep_for(100ms);
  server->stop();
  go = false;
  for (auto& t : senders) t.join();
  EXPECT_TRUE(WaitQuiet());
  EXPECT_EQ(server->ClientCount(), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mgr->GetClient(fmt::format("MN{}", i)), nullptr);
}

}  // namespace
}  // namespace hj::station
