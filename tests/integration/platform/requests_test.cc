// The driver's unary requests to the platform, against platform-sim.
#include <thread>

#include "fixture.h"

namespace hj::platform::test {
namespace {

using platformsim::UnaryAnswer;

// Arguments run table, device, event, so a refusal case reads by position: Ev("t", "", "e") lacks
// the device. Without data the event carries JSON null and time 0.
Event Ev(std::string table, std::string id, std::string eventId, std::int64_t t = 0,
         json data = nullptr) {
  Event e;
  e.Table = std::move(table);
  e.ID = std::move(id);
  e.EventID = std::move(eventId);
  e.UnixTime = t;
  e.Data = std::move(data);
  return e;
}

// Only serial and status are set. The remaining fields keep their defaults, which the payload test
// then expects on the wire as "time":0 and "desc":"".
hj::Log RunLogOf(std::string serial, std::string status = "") {
  hj::Log l;
  l.SerialNo = std::move(serial);
  l.Status = std::move(status);
  return l;
}

// The client is already running when a test body begins, so configuration that must be in place
// before the start cannot be changed here. Such a test uses LinkTest directly and calls
// StartClient itself.
class RequestsTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartClient();
  }
  // Returns a copy, so a test can index it, or poll it from a second thread, while the simulator
  // goes on recording.
  std::vector<platformsim::UnaryCall> Calls() { return sim->UnaryCalls(); }
};

TEST_F(RequestsTest, MissingIdentifiersFailWithoutCalling) {
  Context ctx;
  struct Case {
    // The request is wrapped so that it runs inside the loop, next to the check of its own
    // message.
    std::function<Status()> call;
    const char* want;
  };
  std::map<std::string, json> fields;
  json out;
  const Case cases[] = {
      {[&] { return client->WriteEvent(ctx, Ev("", "d", "e")); }, "表、设备或事件ID为空"},
      {[&] { return client->WriteEvent(ctx, Ev("t", "", "e")); }, "表、设备或事件ID为空"},
      {[&] { return client->WriteEvent(ctx, Ev("t", "d", "")); }, "表、设备或事件ID为空"},
      {[&] { return client->RunLog(ctx, RunLogOf("", "ok")); }, "流水号为空"},
      {[&] { return client->UpdateTableData(ctx, "", "r", fields); }, "表或记录id为空"},
      {[&] { return client->UpdateTableData(ctx, "t", "", fields); }, "表或记录id为空"},
      {[&] { return client->FindDevice(ctx, "t", "", out); }, "设备ID为空"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    // Must stop the test on success, because the next line reads the error of the status.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // One check after the loop covers all the cases: a single request that got through would leave
  // an entry.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RequestsTest, PayloadsAndWireForm) {
  Context ctx;
  // The order of the three requests matters: the checks below find them as calls[0], calls[1] and
  // calls[2].
  ASSERT_TRUE(client->RunLog(ctx, RunLogOf("s1")).ok());
  ASSERT_TRUE(
      client->WriteEvent(ctx, Ev("t", "d", "e", 1700000000123, json{{"z", 1}, {"a", "<>"}})).ok());
  std::map<std::string, json> fields{{"b", "x"}, {"a", 1.5}};
  sim->SetUnaryAnswer("UpdateTableData", UnaryAnswer{.result = R"({"n":2})"});
  std::map<std::string, json> got;
  ASSERT_TRUE(client->UpdateTableData(ctx, "t", "r", fields, got).ok());
  // The overload with a fifth argument hands back the decoded result, here the single field n with
  // the value 2.
  EXPECT_EQ(got, (std::map<std::string, json>{{"n", 2}}));

  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "CommandLog");
  EXPECT_EQ(calls[0].project, "proj-1");
  // Empty and zero members are written out rather than dropped, and they keep this fixed order
  // instead of an alphabetical one.
  EXPECT_EQ(calls[0].data, R"({"serialNo":"s1","status":"","time":0,"desc":""})");
  // project is field 1, data field 4 (tag 0x22), never field 2.
  const std::string& raw = calls[0].raw;
  // Nine bytes are one tag, one length byte, the six bytes of "proj-1" and the tag of the data
  // field, so the reads up to raw[8] stay in range.
  ASSERT_GE(raw.size(), 9u);
  EXPECT_EQ(raw[0], '\x0a');
  EXPECT_EQ(raw.substr(2, 6), "proj-1");
  EXPECT_EQ(raw[8], '\x22');
  EXPECT_EQ(calls[1].method, "Event");
  // The outer members keep their fixed order, while the keys inside data are sorted: z was given
  // first, yet a comes first. Angle brackets are written as unicode escapes.
  EXPECT_EQ(
      calls[1].data,
      R"({"table":"t","id":"d","eventId":"e","time":1700000000123,"data":{"a":"\u003c\u003e","z":1}})");
  EXPECT_EQ(calls[2].method, "UpdateTableData");
  EXPECT_EQ(calls[2].data, R"({"table":"t","id":"r","data":{"a":1.5,"b":"x"}})");
  // None of the unary calls carries the stream identity.
  for (const auto& c : calls) EXPECT_EQ(c.metadata.count("driverid"), 0u);
}

TEST_F(LinkTest, RequestWithoutProjectCarriesOnlyItsData) {
  // Has to come before StartClient, which is why this test does not use RequestsTest.
  config::Cfg().Project = "";
  StartClient();
  ASSERT_TRUE(client->RunLog(Context(), RunLogOf("s")).ok());
  auto calls = sim->UnaryCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].raw.empty());
  EXPECT_EQ(calls[0].raw[0], '\x22');  // field 4 first: the empty project is not sent
}

TEST_F(RequestsTest, RefusalCarriesTheInfoTextVerbatim) {
  // Mixes Chinese text, markup characters and quotes, so that escaping or re-encoding anywhere on
  // the way would change the comparison.
  const std::string info = "记录不存在 <&> \"quoted\"";
  // These are the method names on the wire, which differ from the client's: WriteEvent calls
  // Event, RunLog calls CommandLog and FindDevice calls FindTableData.
  for (const char* m : {"Event", "CommandLog", "UpdateTableData", "FindTableData"})
    sim->SetUnaryAnswer(m, UnaryAnswer{.status = false, .code = 500, .info = info, .result = "{}"});
  Context ctx;
  json out;
  std::vector<Status> res = {
      client->WriteEvent(ctx, Ev("t", "d", "e")),
      client->RunLog(ctx, RunLogOf("s")),
      client->UpdateTableData(ctx, "t", "r", {}),
      client->FindDevice(ctx, "t", "d", out),
  };
  for (const auto& st : res) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), info);
  }
  // status false with no info: an empty error text, still a failure.
  sim->SetUnaryAnswer("CommandLog", UnaryAnswer{.status = false});
  auto st = client->RunLog(ctx, RunLogOf("s"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "");
}

TEST_F(RequestsTest, ResultDecoding) {
  Context ctx;
  json out;
  sim->SetUnaryAnswer("FindTableData", UnaryAnswer{.result = R"({"id":"d1"})"});
  // An empty table is accepted here, unlike an empty device ID, which is refused without a call.
  ASSERT_TRUE(client->FindDevice(ctx, "", "d1", out).ok());
  EXPECT_EQ(out, json({{"id", "d1"}}));
  auto c = Calls().back();
  EXPECT_EQ(c.method, "FindTableData");
  EXPECT_EQ(c.tableId, "");  // sent unchanged
  EXPECT_EQ(c.tableDataId, "d1");
  EXPECT_EQ(c.projectId, "proj-1");
  EXPECT_EQ(c.service, "svc-1");
  EXPECT_EQ(c.driverId, "drv-1");

  sim->SetUnaryAnswer("FindTableData", UnaryAnswer{.result = "not json"});
  auto st = client->FindDevice(ctx, "t", "d1", out);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the very start, so this tests the prefix and leaves
  // the parser's own wording open.
  EXPECT_EQ(st.error().message().rfind("解析请求结果错误: ", 0), 0u) << st.error().message();

  // The update was accepted, but an empty result cannot be read.
  sim->SetUnaryAnswer("UpdateTableData", UnaryAnswer{.result = ""});
  // Even the overload without an output argument decodes the result, so an unreadable one turns
  // the update into a failure.
  st = client->UpdateTableData(ctx, "t", "r", {{"a", 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: unexpected end of input");
  // Valid JSON is not enough: an array cannot become a map of fields.
  sim->SetUnaryAnswer("UpdateTableData", UnaryAnswer{.result = "[1]"});
  EXPECT_FALSE(client->UpdateTableData(ctx, "t", "r", {{"a", 1}}).ok());
}

TEST_F(RequestsTest, UnencodablePayloadIsRefusedBeforeCalling) {
  // NaN has no JSON form. All three identifiers are filled in, so the refusal can come only from
  // encoding the data.
  auto st = client->WriteEvent(Context(), Ev("t", "d", "e", 0, json(std::nan(""))));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("unsupported value"), std::string::npos);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RequestsTest, TransportErrors) {
  Context ctx;
  // The caller's deadline bounds the call.
  auto [dctx, cancel] = ctx.WithTimeout(std::chrono::milliseconds(0));
  // A timeout of zero has already expired when the request is made.
  auto st = client->RunLog(dctx, RunLogOf("s"));
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // ... also while the call is on its way.
  sim->SetUnaryAnswer("CommandLog", UnaryAnswer{.delay = std::chrono::seconds(5)});
  // 100 ms is far below the five seconds the answer is held back, so the deadline has to end the
  // call.
  auto [sctx, cancel2] = ctx.WithTimeout(std::chrono::milliseconds(100));
  st = client->RunLog(sctx, RunLogOf("s"));
  cancel2();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("DeadlineExceeded"), std::string::npos)
      << st.error().message();
  // Cancelling the caller's context cancels the call in flight: the answer,
  // held back for a minute, is not waited for.
  sim->SetUnaryAnswer("CommandLog", UnaryAnswer{.delay = std::chrono::minutes(1)});
  auto [cctx, cancel3] = ctx.WithCancel();
  // Taken before the thread starts, so that the earlier calls of this test are not mistaken for
  // the new one.
  const std::size_t before = Calls().size();
  // Waits until the simulator has recorded the call before cancelling. Cancelling sooner would
  // test a context that was already dead, not a call in flight.
  std::thread canceller([&, cancel = cancel3] {
    while (Calls().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  st = client->RunLog(cctx, RunLogOf("s"));
  // Joined before any ASSERT can leave the test, since destroying a joinable thread ends the
  // process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rpc error: code = Canceled desc = context canceled");
  // Through a closed connection.
  client->Stop();
  // Comes last because the client has been stopped and the steps above need an open connection.
  st = client->RunLog(ctx, RunLogOf("s"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

}  // namespace
}  // namespace hj::platform::test
