// Commands to stations end to end: platform-sim sends Run and BatchRun over
// the real platform link to the station driver, which talks to a scripted
// station over a loopback connection and answers with the result.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/app/table_index.h"
#include "runtime/config/config.h"
#include "runtime/metrics/metrics.h"
#include "runtime/platform/client.h"
#include "sim.h"
#include "station/server/driver.h"
#include "station/server/frame_journal.h"
#include "station/server/io_runtime.h"
#include "station_support.h"

namespace hj::station {
namespace {

using namespace testing;
using nlohmann::json;

// A station upload of MN with QN, CN, Flag and values.
std::string Upload(std::string_view qn, std::string_view mn, int flag, std::string_view cn,
                   std::string_view values, std::string_view extra = "") {
  return Frame(
      fmt::format("QN={};ST=22;CN={};PW=123456;MN={};Flag={};{}CP=&&DataTime=20240101120000;{}&&",
                  qn, cn, mn, flag, extra, values));
}

// A station's answer to our request.
std::string Reply(std::string_view qn, std::string_view mn, std::string_view cn,
                  std::string_view cp, int flag = 4) {
  return Frame(
      fmt::format("QN={};ST=91;CN={};PW=123456;MN={};Flag={};CP=&&{}&&", qn, cn, mn, flag, cp));
}

// The QN of a frame.
std::string QnOf(std::string_view frame) {
  return std::string(protocol::PeekHeader(frame).QN);
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = CaptureLogs(log::InfoLevel);
    sim = std::make_unique<platformsim::Sim>(platformsim::Options{});
    ASSERT_TRUE(sim->Start().ok());
    auto& c = config::Cfg();
    c.ServiceID = "svc-1";
    c.Project = "proj-1";
    c.Driver.ID = "drv-1";
    c.Driver.Name = "drv";
    c.DriverGrpc.Host = "127.0.0.1";
    c.DriverGrpc.Port = sim->Port();
    c.DriverGrpc.Health.RequestTime = 500ms;
    c.DriverGrpc.Health.Retry = 3;
    c.DriverGrpc.WaitTime = 100ms;
    c.DriverGrpc.Timeout = 30s;
    c.DriverGrpc.Limit = 4;
    settings.enabled = true;
    settings.answerTimeout = 300ms;
    settings.retries = 2;
    settings.execTimeout = 2s;
  }
  void TearDown() override {
    if (client) {
      client->Stop();
      EXPECT_TRUE(client->WaitStopped(20s));
    }
    if (driver) (void)driver->Stop(Context(), app);
    sim->Shutdown();
    EXPECT_TRUE(WaitQuiet());
  }

  // The driver linked to platform-sim, started with devices D1 (M1), D2 (M2)
  // and D3 (M3) in table "tbl".
  void StartDriver() {
    SessionRegistry::Options so;
    so.commands = settings;
    so.dedup = std::make_shared<FrameDedup>(FrameDedup::Limits{});
    StationOptions o;
    o.sessions = std::make_shared<SessionRegistry>(so, IoContext().get_executor());
    driver = std::make_shared<TcpServerDriver>(o);
    port = FreePort();
    json tags = {TagJson("temp", "a01012"), TagJson("temp_avg", "a01012", "Avg", "up2051")};
    json d1 = DeviceJson("D1", "M1");
    d1["device"]["commands"] = {{{"id", "setRtd"},
                                 {"name", "set interval"},
                                 {"ops", {{{"value", "1062"}}}},
                                 {"params", {{"RtdInterval", 30}}}}};
    sim->SetStartConfig(ConfigJson(
        port, {TableJson("tbl", tags, {d1, DeviceJson("D2", "M2"), DeviceJson("D3", "M3")})}));
    client = std::make_unique<platform::Client>(app, driver, index);
    client->Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto s = driver->CurrentServer();
          return s && s->ListeningPort() == port;
        },
        20s));
  }
  // A station of MN that has sent one upload (so the driver knows its ST,
  // PW and version).
  std::unique_ptr<Station> Connect(std::string_view mn, int flag = 5) {
    auto st = std::make_unique<Station>(port);
    const std::size_t before = app.Count();
    st->Send(Upload("20240101115959000", mn, flag & ~1, "2011", "a01012-Rtd=1"));
    EXPECT_TRUE(app.WaitPoints(before + 1));
    return st;
  }
  std::string RunAsync(std::string_view id, std::string_view command) {
    platformsim::Request r;
    r.tableId = "tbl";
    r.id = std::string(id);
    r.command = std::string(command);
    auto sent = sim->Send(platformsim::StreamKind::Run, r);
    EXPECT_TRUE(sent.ok());
    return sent.ok() ? *sent : std::string();
  }
  json Result(const std::string& request, std::chrono::milliseconds timeout = 20s) {
    auto reply = sim->WaitReply(request, timeout);
    if (!reply) return json();
    return json::parse(reply->payload);
  }

  std::shared_ptr<LogCapture> logs;
  std::unique_ptr<platformsim::Sim> sim;
  CommandSettings settings;
  RecordingApp app;
  std::shared_ptr<TcpServerDriver> driver;
  std::shared_ptr<app::TableIndex> index = std::make_shared<app::TableIndex>();
  std::unique_ptr<platform::Client> client;
  std::uint16_t port = 0;
};

TEST_F(CommandsTest, AnsweredCommandsGiveTheirResult) {
  StartDriver();
  auto st = Connect("M1");
  const std::string req = RunAsync("D1", R"({"cn":"1011","cp":{"PolId":"a01012"}})");
  const std::string frame = st->ReadLines(1);
  const std::string qn = QnOf(frame);
  ASSERT_EQ(qn.size(), 17u);
  EXPECT_EQ(frame, Frame(fmt::format(
                       "QN={};ST=22;CN=1011;PW=123456;MN=M1;Flag=5;CP=&&PolId=a01012&&", qn)));
  st->Send(Reply(qn, "M1", "9011", "QnRtn=1") +
           Frame(fmt::format("QN={};ST=22;CN=1011;PW=123456;MN=M1;Flag=4;CP=&&PolId=a01012;"
                             "SystemTime=20240101120000&&",
                             qn)) +
           Reply(qn, "M1", "9012", "ExeRtn=1"));
  auto reply = sim->WaitReply(req, 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload,
            fmt::format(R"({{"code":200,"error":"","result":{{"mn":"M1","cn":"1011","qn":"{}",)"
                        R"("qnRtn":1,"exeRtn":1,"data":[{{"PolId":"a01012","SystemTime":)"
                        R"("20240101120000"}}],"points":0}}}})",
                        qn));
  // A command of the device's configuration, its parameter replaced; the
  // next QN is later than the first.
  const std::string req2 = RunAsync("D1", R"({"command":"setRtd","params":{"RtdInterval":60}})");
  const std::string frame2 = st->ReadLines(1);
  const std::string qn2 = QnOf(frame2);
  EXPECT_GT(qn2, qn);
  EXPECT_EQ(frame2, Frame(fmt::format(
                        "QN={};ST=22;CN=1062;PW=123456;MN=M1;Flag=5;CP=&&RtdInterval=60&&", qn2)));
  st->Send(Reply(qn2, "M1", "9011", "QnRtn=1") + Reply(qn2, "M1", "9012", "ExeRtn=100"));
  json r2 = Result(req2);
  EXPECT_EQ(r2["code"], 200) << r2.dump();
  EXPECT_EQ(r2["result"]["exeRtn"], 100);
  EXPECT_EQ(r2["result"]["data"], json::array());
  // The answers made no points and no warnings.
  EXPECT_EQ(app.Count(), 1u);
  for (auto& r : logs->Records()) EXPECT_NE(r["level"], "ERROR") << r.dump();
  // The console shows them as commands, not as frames that failed.
  for (const JournalEntry& e : Journal().Frames("M1"))
    EXPECT_NE(e.outcome, FrameOutcome::Failed) << e.text;
  EXPECT_EQ(metrics::StationTable().Snapshot()["M1"].lastError, "");
}

// The I/O threads read stations once per tick; a station's answer to a
// request of ours is read at once, even by a thread that was pausing for its
// tick when the request went out.
TEST_F(CommandsTest, AnswersDoNotWaitForTheReadTick) {
  ScopedReadTick tick(std::chrono::seconds(3));
  StartDriver();
  auto st = Connect("M1");  // the thread that read it now pauses for 3 s
  const std::string req = RunAsync("D1", R"({"cn":"1011","cp":{"PolId":"a01012"}})");
  const std::string qn = QnOf(st->ReadLines(1));
  const auto answered = std::chrono::steady_clock::now();
  st->Send(Reply(qn, "M1", "9011", "QnRtn=1") + Reply(qn, "M1", "9012", "ExeRtn=1"));
  json r = Result(req);
  EXPECT_EQ(r["code"], 200) << r.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(1500));
}

TEST_F(CommandsTest, FailuresSayWhatHappened) {
  settings.queueLimit = 2;
  StartDriver();
  // Not connected: at once.
  EXPECT_EQ(Result(RunAsync("D2", R"({"cn":"1011"})"))["error"], "站点未连接: MN=M2");
  EXPECT_EQ(Result(RunAsync("D9", R"({"cn":"1011"})"))["error"], "设备不存在: 设备表=tbl, 设备=D9");
  EXPECT_EQ(Result(RunAsync("D1", R"({"cn":"12"})"))["error"], "指令格式错误: cn = 12 不是4位数字");
  auto st = Connect("M1");
  // Rejected: the code and its meaning.
  std::string req = RunAsync("D1", R"({"cn":"1012","cp":{"SystemTime":"20240101120000"}})");
  std::string qn = QnOf(st->ReadLines(1));
  st->Send(Reply(qn, "M1", "9011", "QnRtn=3"));
  json r = Result(req);
  EXPECT_EQ(r["code"], 400);
  EXPECT_EQ(r["error"], "站点拒绝执行指令: MN=M1, CN=1012, QnRtn=3 (PW 错误)");
  EXPECT_TRUE(r["result"].is_null());
  // Failed execution.
  req = RunAsync("D1", R"({"cn":"3011","cp":{"PolId":"a01012"}})");
  qn = QnOf(st->ReadLines(1));
  st->Send(Reply(qn, "M1", "9011", "QnRtn=1") + Reply(qn, "M1", "9012", "ExeRtn=5"));
  EXPECT_EQ(Result(req)["error"], "站点执行指令失败: MN=M1, CN=3011, ExeRtn=5 (系统繁忙不能执行)");
  // Silence: the same frame sent again `retries` times, then the failure.
  req = RunAsync("D1", R"({"cn":"1011"})");
  const std::string first = st->ReadLines(1);
  qn = QnOf(first);
  r = Result(req);
  EXPECT_EQ(r["error"], fmt::format("站点无应答: MN=M1, CN=1011, QN={}, 已重发 2 次", qn));
  EXPECT_EQ(st->ReadLines(2, 200ms), first + first);
  EXPECT_EQ(st->ReadLines(1, 500ms), "");  // nothing more
  // Queue full: one in flight, two waiting, another refused at once (the
  // platform's requests are handled concurrently: any one of the four).
  auto runReplies = [&] {
    std::vector<platformsim::Reply> out;
    for (auto& r : sim->Replies())
      if (r.kind == platformsim::StreamKind::Run) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(runReplies().empty());
  std::vector<std::string> reqs;
  for (int i = 0; i < 4; ++i) reqs.push_back(RunAsync("D1", R"({"cn":"1011"})"));
  ASSERT_TRUE(WaitUntil([&] { return !runReplies().empty(); }, 20s));
  const auto refused = runReplies().front();
  EXPECT_EQ(json::parse(refused.payload)["error"], "站点忙: MN=M1 等待执行的指令已有 2 条");
  // The station goes away mid-command: the one in flight and those waiting fail.
  EXPECT_FALSE(st->ReadLines(1).empty());
  st->Close();
  for (const std::string& id : reqs) {
    if (id == refused.request) continue;
    EXPECT_EQ(Result(id)["error"], "站点连接断开: MN=M1, 指令未完成") << id;
  }
}

TEST_F(CommandsTest, PlatformDeadlineEndsTheCommand) {
  config::Cfg().DriverGrpc.Timeout = 1s;
  settings.answerTimeout = 10s;
  StartDriver();
  auto st = Connect("M1");
  const auto t0 = std::chrono::steady_clock::now();
  const std::string req = RunAsync("D1", R"({"cn":"1011"})");
  EXPECT_EQ(Result(req)["error"], "指令超过平台的期限, MN=M1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  // The station is free again: the next command is sent at once.
  st->ReadLines(1);
  const std::string req2 = RunAsync("D1", R"({"cn":"1011"})");
  const std::string qn = QnOf(st->ReadLines(1));
  ASSERT_FALSE(qn.empty());
  st->Send(Reply(qn, "M1", "9011", "QnRtn=1") + Reply(qn, "M1", "9012", "ExeRtn=1"));
  EXPECT_EQ(Result(req2)["code"], 200);
}

// A 2025 station returns history with a new QN in every packet: the frames
// of the command's MN and CN count while it is open, are published like
// uploads (a re-upload of the same data once) and listed in the result.
TEST_F(CommandsTest, HistoryFrom2025StationWithNewQns) {
  StartDriver();
  auto st = Connect("M1", 9);
  const std::string req = RunAsync(
      "D1", R"({"cn":"2051","cp":{"BeginTime":"20240101000000","EndTime":"20240101001000"}})");
  const std::string frame = st->ReadLines(1);
  const std::string qn = QnOf(frame);
  EXPECT_EQ(frame, Frame(fmt::format("QN={};ST=22;CN=2051;PW=123456;MN=M1;Flag=9;"
                                     "CP=&&BeginTime=20240101000000;EndTime=20240101001000&&",
                                     qn)));
  st->Send(Reply(qn, "M1", "9011", "QnRtn=1", 8));
  const std::string h1 = Frame(
      "QN=20240101120000101;ST=22;CN=2051;PW=123456;MN=M1;Flag=8;CP=&&DataTime=20240101000000;"
      "a01012-Avg=10.5&&");
  const std::string h2 = Frame(
      "QN=20240101120000102;ST=22;CN=2051;PW=123456;MN=M1;Flag=8;CP=&&DataTime=20240101000100;"
      "a01012-Avg=11.5&&");
  const std::string h2again = Frame(
      "QN=20240101120000103;ST=22;CN=2051;PW=123456;MN=M1;Flag=8;RF=1;CP=&&DataTime="
      "20240101000100;a01012-Avg=11.5&&");
  st->Send(h1 + h2 + h2again);
  ASSERT_TRUE(app.WaitPoints(3));
  st->Send(Reply(qn, "M1", "9012", "ExeRtn=1", 8));
  json r = Result(req);
  ASSERT_EQ(r["code"], 200) << r.dump();
  EXPECT_EQ(r["result"]["qn"], qn);
  EXPECT_EQ(r["result"]["points"], 2);
  EXPECT_EQ(r["result"]["data"].dump(), R"([{"DataTime":"20240101000000","a01012-Avg":"10.5"},)"
                                        R"({"DataTime":"20240101000100","a01012-Avg":"11.5"},)"
                                        R"({"DataTime":"20240101000100","a01012-Avg":"11.5"}])");
  Settle();
  EXPECT_EQ(app.Count(), 3u);  // the upload of Connect and the two distinct frames
  EXPECT_EQ(driver->Sessions()->LastDataTimes("M1").at(2051), 1704038460000);
}

TEST_F(CommandsTest, BatchRunGivesOneResultPerDevice) {
  StartDriver();
  auto s1 = Connect("M1");
  auto s3 = Connect("M3");
  platformsim::Request r;
  r.tableId = "tbl";
  r.ids = {"D1", "D2", "D3"};
  r.command = R"({"cn":"1011"})";
  auto sent = sim->Send(platformsim::StreamKind::BatchRun, r);
  ASSERT_TRUE(sent.ok());
  // Both stations have their request before either answers: concurrent.
  const std::string q1 = QnOf(s1->ReadLines(1));
  const std::string q3 = QnOf(s3->ReadLines(1));
  s3->Send(Reply(q3, "M3", "9011", "QnRtn=1") + Reply(q3, "M3", "9012", "ExeRtn=1"));
  s1->Send(Reply(q1, "M1", "9011", "QnRtn=2"));
  json res = Result(*sent);
  ASSERT_EQ(res["code"], 200) << res.dump();
  const json& list = res["result"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "D1");
  EXPECT_EQ(list[0]["code"], 400);
  EXPECT_EQ(list[0]["error"], "站点拒绝执行指令: MN=M1, CN=1011, QnRtn=2 (请求被拒绝)");
  EXPECT_EQ(list[1]["error"], "站点未连接: MN=M2");
  EXPECT_EQ(list[2]["code"], 200);
  EXPECT_EQ(list[2]["result"]["qn"], q3);
}

TEST_F(CommandsTest, OffByDefaultRefusedAsBefore) {
  settings.enabled = false;
  StartDriver();
  auto st = Connect("M1");
  EXPECT_EQ(Result(RunAsync("D1", R"({"cn":"1011"})")).dump(),
            R"({"code":400,"error":"不支持下发指令","result":null})");
  EXPECT_EQ(st->ReadLines(1, 300ms), "");
}

}  // namespace
}  // namespace hj::station
