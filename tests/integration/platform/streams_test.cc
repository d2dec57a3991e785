// The command streams against platform-sim: replies, the start request's own
// steps, refused and failing driver operations, proxy headers, metadata.
#include <set>
#include <thread>

#include "fixture.h"
#include "runtime/metrics/metrics.h"

namespace hj::platform::test {
namespace {

using platformsim::Request;
using platformsim::StreamKind;

TEST_F(LinkTest, SchemaDocumentTravelsAsEscapedString) {
  StartClient();
  auto rep = Roundtrip(StreamKind::Schema, {});
  // The driver's document {"a":1} arrives as a JSON string, not as a nested object, hence the
  // escaped quotes. _raw holds the reply text itself, so member order and escaping are checked
  // too.
  EXPECT_EQ(rep["_raw"], R"({"code":200,"error":"","result":"{\"a\":1}"})");
}

TEST_F(LinkTest, SchemaThatThrowsIsAnswered400) {
  // Set before the client starts, so the first schema request already meets the exception.
  driver->schemaThrows = true;
  StartClient();
  auto rep = Roundtrip(StreamKind::Schema, {});
  EXPECT_EQ(rep["code"], 400);
  EXPECT_EQ(rep["error"], "schema blew up");
  EXPECT_TRUE(rep["result"].is_null());
}

TEST_F(LinkTest, StartConfigFillsIndexAndCallsDriver) {
  StartClient();
  // The counter is shared by the whole process, so the test compares a difference and not an
  // absolute value.
  auto before = metrics::M().startConfigsApplied.Get();
  // A cut-off emoji (a lone surrogate escape) and a number beyond the double
  // range in a member nobody reads do not make the document unreadable.
  const std::string cfg = R"({"id":"i1","name":"\ud83d","x":1e400,)"
                          R"("tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},)"
                          R"({"id":"t2","devices":[{"id":"d1"}]}]})";
  Request r;
  r.config = cfg;
  auto rep = Roundtrip(StreamKind::Start, r);
  EXPECT_EQ(rep["_raw"], R"({"code":200,"error":"","result":null})");
  {
    // The driver records its calls on other threads. The block releases the lock before the next
    // round trip.
    std::lock_guard lk(driver->mu);
    ASSERT_EQ(driver->starts.size(), 1u);
    EXPECT_EQ(driver->starts[0], cfg);  // the raw bytes, untouched
  }
  std::string t;
  ASSERT_TRUE(index->TableOf("d1", t));
  EXPECT_EQ(t, "t2");  // the last table listing it
  EXPECT_EQ(index->TablesOf("d1"), (std::set<std::string>{"t1", "t2"}));
  // d1 is listed by t1 and t2. TableOf settles on the later one, but Resolve reports the ambiguity
  // instead of choosing. d2 is listed by t1 alone and resolves to it.
  EXPECT_EQ(index->Resolve("d1").found, app::TableIndex::Found::Ambiguous);
  EXPECT_EQ(index->Resolve("d2").table, "t1");
  EXPECT_EQ(metrics::M().startConfigsApplied.Get(), before + 1);

  // A later configuration without d1 removes it from both maps.
  r.config = R"({"tables":[{"id":"t3","devices":[{"id":"d2"}]}]})";
  // The new configuration replaces the index instead of adding to it: d2 moves from t1 to t3 and
  // d1 is gone.
  rep = Roundtrip(StreamKind::Start, r);
  EXPECT_EQ(rep["code"], 200);
  EXPECT_FALSE(index->TableOf("d1", t));
  EXPECT_TRUE(index->TablesOf("d1").empty());
  EXPECT_EQ(index->Resolve("d2").table, "t3");
}

TEST_F(LinkTest, UnreadableStartConfigChangesNothing) {
  StartClient();
  // Gives the index and the group known values, so that the checks after the loop can tell an
  // untouched state from an emptied one.
  index->Refill({{"t1", {"d1"}}});
  config::SetGroupID("g0");
  struct Case {
    const char* config;
    const char* errorStart;
  };
  // Several cases put a wrong part beside readable ones: "debug":"yes" next to a valid table with
  // d9, or groupId g9 next to tables that are no array. Applying the readable part would show
  // after the loop. In "not json" the n could begin null, so the o at offset 1 is the first wrong
  // byte.
  const Case cases[] = {
      {"not json", "json: invalid character 'o' in literal at offset 1"},
      {"", "json: unexpected end of input"},
      {R"({"tables":[{"devices":[{"id":"d9"},{"id":"d9"}]}]} x)", "json: invalid character 'x'"},
      {R"({"debug":"yes","tables":[{"id":"t9","devices":[{"id":"d9"}]}]})",
       "json: cannot unmarshal string"},
      {R"({"groupId":"g9","tables":{"id":"t9"}})", "json: cannot unmarshal object"},
      {R"({"tables":[{"id":"t9","devices":[{"id":9}]}]})", "json: cannot unmarshal number"},
      {R"([1,2])", "json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Request r;
    r.config = c.config;
    auto rep = Roundtrip(StreamKind::Start, r);
    EXPECT_EQ(rep["code"], 400);
    // Compares the start of the message only; the rest may say more about the place of the
    // mistake.
    EXPECT_EQ(rep["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << rep["error"];
    EXPECT_TRUE(rep["result"].is_null());
  }
  // One driver serves all the cases, so zero here means that none of them reached it.
  EXPECT_EQ(driver->calls.load(), 0);
  std::string t;
  ASSERT_TRUE(index->TableOf("d1", t));
  EXPECT_EQ(t, "t1");
  // d9 occurs only in the rejected configurations, so finding it would mean that one was partly
  // applied.
  EXPECT_FALSE(index->TableOf("d9", t));
  EXPECT_EQ(config::GroupID(), "g0");
}

TEST_F(LinkTest, StartConfigSwitchesLevelAndGroup) {
  StartClient();
  // Each configuration must be accepted with 200, so that the level and group checks after it
  // never look at a rejected one.
  auto start = [&](const std::string& cfg) {
    Request r;
    r.config = cfg;
    EXPECT_EQ(Roundtrip(StreamKind::Start, r)["code"], 200);
  };
  // Starts from a level with debug output off, so that the first configuration has to be what
  // turns it on.
  log::SetLevel(log::InfoLevel);
  start(R"({"debug":true})");
  EXPECT_TRUE(log::IsLevelEnabled(log::DebugLevel));
  start(R"({"id":"x"})");  // no "debug": the level stays
  EXPECT_TRUE(log::IsLevelEnabled(log::DebugLevel));
  start(R"({"debug":false,"groupId":"g1"})");
  EXPECT_FALSE(log::IsLevelEnabled(log::DebugLevel));
  EXPECT_EQ(config::GroupID(), "g1");
  start(R"({"groupId":""})");  // empty: the setting stays
  EXPECT_EQ(config::GroupID(), "g1");

  // From now on handler logs carry the group.
  log::SetLevel(log::DebugLevel);
  // The configurations above ended with debug off. The level is raised again before the request
  // whose log line is examined.
  Roundtrip(StreamKind::Debug, {.data = "x"});
  auto recs = logs->Find("调试: 请求数据=x");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["group"], "g1");
  EXPECT_EQ(recs[0]["module"], "调试");
}

TEST_F(LinkTest, StartFailureOfDriverIsAnswered400) {
  driver->startError = "端口被占用";
  StartClient();
  Request r;
  r.config = R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";
  auto rep = Roundtrip(StreamKind::Start, r);
  // The driver's own text becomes the error without a prefix, and the result is null.
  EXPECT_EQ(rep["_raw"], R"({"code":400,"error":"端口被占用","result":null})");
  // The maps follow the configuration that was read, whatever the driver said.
  EXPECT_EQ(index->Resolve("d1").table, "t1");
}

TEST_F(LinkTest, RefusedCommandsAnswer400WithTheRefusal) {
  StartClient();
  struct Case {
    StreamKind kind;
    Request req;
  };
  // Each case has its own request id, and the device commands have their own serial numbers, so a
  // mix-up between the streams would show. The batch ids are deliberately unsorted: d3, d1, d2
  // must reach the driver in that order.
  std::vector<Case> cases = {
      {StreamKind::Run,
       {.request = "r-run",
        .tableId = "t1",
        .id = "d1",
        .serialNo = "s1",
        .command = R"({"c":1})"}},
      {StreamKind::WriteTag,
       {.request = "r-wt", .tableId = "t1", .id = "d1", .serialNo = "s2", .command = R"({"v":2})"}},
      {StreamKind::BatchRun,
       {.request = "r-batch",
        .tableId = "t1",
        .ids = {"d3", "d1", "d2"},
        .serialNo = "s3",
        .command = "c"}},
      {StreamKind::Debug, {.request = "r-debug", .data = "raw debug"}},
      {StreamKind::HttpProxy, {.request = "r-proxy", .data = "body", .type = "GET"}},
  };
  // One expected text serves all five kinds, because a refusal is passed on without naming the
  // stream it came from.
  const std::string want =
      std::string(R"({"code":400,"error":")") + TestDriver::kRefusal + R"(","result":null})";
  for (const auto& c : cases) {
    SCOPED_TRACE(platformsim::KindName(c.kind));
    auto rep = Roundtrip(c.kind, c.req);  // checks the reply's request id too
    EXPECT_EQ(rep["_raw"], want);
  }
  // Can be held to the end of the test, as no further request is sent that would need the driver.
  std::lock_guard lk(driver->mu);
  ASSERT_EQ(driver->runs.size(), 1u);
  EXPECT_EQ(driver->runs[0].Table, "t1");
  EXPECT_EQ(driver->runs[0].Id, "d1");
  EXPECT_EQ(driver->runs[0].SerialNo, "s1");
  // The command reaches the driver as the text that was sent, even where it happens to be JSON.
  EXPECT_EQ(driver->runs[0].Cmd, R"({"c":1})");
  ASSERT_EQ(driver->writeTags.size(), 1u);
  EXPECT_EQ(driver->writeTags[0].SerialNo, "s2");
  ASSERT_EQ(driver->batches.size(), 1u);
  EXPECT_EQ(driver->batches[0].Ids, (std::vector<std::string>{"d3", "d1", "d2"}));
  EXPECT_EQ(driver->batches[0].Table, "t1");
  ASSERT_EQ(driver->debugs.size(), 1u);
  EXPECT_EQ(driver->debugs[0], "raw debug");
  ASSERT_EQ(driver->proxies.size(), 1u);
  EXPECT_EQ(driver->proxies[0].type, "GET");
  EXPECT_TRUE(driver->proxies[0].headers.empty());  // empty headers: empty map
  EXPECT_EQ(driver->proxies[0].body, "body");
  // Every handler works under the configured deadline.
  for (const auto& d : driver->deadlines) {
    ASSERT_TRUE(d.has_value());
    // Compared with the time after all the round trips, so the configured deadline has to exceed
    // five seconds by at least the time the cases took.
    EXPECT_GT(*d, Clock::now() + 5s);
  }
}

TEST_F(LinkTest, CommandLogsCarryTheirFields) {
  StartClient();
  // Members left out of the braces keep their defaults, so the serial number is empty here and the
  // command is still carried out and logged.
  Roundtrip(StreamKind::Run, {.tableId = "t1", .id = "d1", .command = "go"});
  Roundtrip(StreamKind::BatchRun, {.tableId = "t2", .ids = {"a", "b"}, .command = "go"});
  auto run = logs->Find("执行指令: 设备表=t1,设备=d1,指令=go");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["level"], "DEBUG");
  EXPECT_EQ(run[0]["module"], "执行指令");
  EXPECT_EQ(run[0]["table"], "t1");
  EXPECT_EQ(run[0]["tableData"], "d1");
  // The device list is logged in square brackets with spaces between the ids: a and b give [a b].
  auto batch = logs->Find("批量执行指令: 设备表=t2,设备=[a b],指令=go");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["module"], "批量执行指令");
  EXPECT_EQ(batch[0]["table"], "t2");
}

TEST_F(LinkTest, SuccessfulCommandCarriesItsResult) {
  // Needs no lock, since no stream is open yet. The change further down happens with the client
  // running and takes driver->mu.
  driver->commandResult = json{{"ok", true}, {"b", "<&>"}};
  StartClient();
  auto rep = Roundtrip(StreamKind::Run, {.tableId = "t", .id = "d"});
  // Keys are sorted, so b precedes ok although it was given second, and the markup characters are
  // written as unicode escapes.
  EXPECT_EQ(rep["_raw"],
            R"({"code":200,"error":"","result":{"b":"\u003c\u0026\u003e","ok":true}})");
  // A result that cannot be written as JSON leaves the envelope empty; the
  // reply still goes out.
  {
    std::lock_guard lk(driver->mu);
    driver->commandResult = json(std::nan(""));
  }
  // Sent and awaited by hand, because the expected payload is empty and so has no JSON members to
  // look up as in a Roundtrip reply.
  auto id = sim->Send(StreamKind::Debug, {});
  ASSERT_TRUE(id.ok());
  auto r = sim->WaitReply(id.value(), 10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, "");
}

TEST_F(LinkTest, ThrowingDriverOperationIsAnswered400) {
  driver->commandsThrow = true;
  StartClient();
  for (auto k : {StreamKind::Run, StreamKind::WriteTag, StreamKind::BatchRun, StreamKind::Debug,
                 StreamKind::HttpProxy}) {
    SCOPED_TRACE(platformsim::KindName(k));
    // An empty request still gets as far as the driver: the error is the driver's exception, not a
    // complaint about missing identifiers.
    auto rep = Roundtrip(k, {});
    EXPECT_EQ(rep["code"], 400);
    EXPECT_EQ(rep["error"], "driver blew up");
    EXPECT_TRUE(rep["result"].is_null());
  }
  // At least one log entry for each of the five kinds; the text may be logged more often.
  EXPECT_GE(logs->Count("driver blew up"), 5u);
  EXPECT_EQ(client->StreamCount(), 7);  // the streams stay open
}

TEST_F(LinkTest, ProxyHeaders) {
  StartClient();
  auto rep =
      Roundtrip(StreamKind::HttpProxy, {.type = "POST", .headers = R"({"Accept":["a","b"]})"});
  EXPECT_EQ(rep["code"], 400);  // refused by the driver, after reading the headers
  {
    std::lock_guard lk(driver->mu);
    ASSERT_EQ(driver->proxies.size(), 1u);
    EXPECT_EQ(driver->proxies[0].headers,
              (HeaderMap{{"Accept", std::vector<std::string>{"a", "b"}}}));
  }
  // Three different mistakes: text that is not JSON, a header value that is a string instead of a
  // list, and a list where an object is needed.
  for (const char* bad : {"{not json", R"({"Accept":"a"})", R"(["a"])"}) {
    SCOPED_TRACE(bad);
    rep = Roundtrip(StreamKind::HttpProxy, {.headers = bad});
    EXPECT_EQ(rep["code"], 400);
    // This error names the stream, unlike a refusal by the driver, which is passed on bare.
    EXPECT_EQ(rep["error"].get<std::string>().rfind("httpProxy流错误:", 0), 0u) << rep["error"];
    EXPECT_TRUE(rep["result"].is_null());
  }
  std::lock_guard lk(driver->mu);
  EXPECT_EQ(driver->proxies.size(), 1u);  // bad headers never reach the driver
}

TEST_F(LinkTest, StreamsCarryHexIdentityMetadata) {
  StartClient();
  auto streams = sim->Streams();
  ASSERT_EQ(streams.size(), 7u);
  std::set<StreamKind> kinds;
  for (const auto& s : streams) {
    kinds.insert(s.kind);
    // The values are the hex digits of the bytes: s, v, c, - and 1 are 73, 76, 63, 2d and 31.
    EXPECT_EQ(s.metadata.at("serviceid"), "7376632d31");     // svc-1
    EXPECT_EQ(s.metadata.at("projectid"), "70726f6a2d31");   // proj-1
    EXPECT_EQ(s.metadata.at("driverid"), "6472762d31");      // drv-1
    // Plain gRPC metadata values are limited to printable ASCII. In hex, the six UTF-8 bytes of
    // the two characters travel as twelve ASCII digits.
    EXPECT_EQ(s.metadata.at("drivername"), "e4b8ade69687");  // 中文
    // Nothing else of ours: only the transport's own user-agent besides.
    for (const auto& [k, v] : s.metadata)
      EXPECT_TRUE(k == "serviceid" || k == "projectid" || k == "driverid" || k == "drivername" ||
                  k == "user-agent")
          << k;
  }
  // Seven distinct kinds among seven streams means exactly one stream of each kind.
  EXPECT_EQ(kinds.size(), 7u);
  // The health check carries none of them.
  ASSERT_TRUE(sim->WaitHealthCalls(1, 10s));
  // Here the identity travels as plain text in the request's own fields, not as hex metadata.
  auto h = sim->HealthCalls()[0];
  EXPECT_EQ(h.service, "svc-1");
  EXPECT_EQ(h.projectId, "proj-1");
  EXPECT_EQ(h.driverId, "drv-1");
  EXPECT_EQ(h.metadata.count("driverid"), 0u);
}

TEST_F(LinkTest, SlowCommandsHoldUpNothingElse) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  // Counts a run as it enters the driver, then parks it until release is set. The hook uses this
  // function's locals by reference, so the runs have to be let go before the test returns.
  driver->onRun = [&] {
    ++blocked;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  StartClient();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Send does not wait for the reply, which is what lets twenty runs pile up; a Roundtrip would
    // block on the first.
    auto id = sim->Send(StreamKind::Run, {.id = "d" + std::to_string(i)});
    ASSERT_TRUE(id.ok());
    ids.push_back(id.value());
  }
  // All twenty are in the driver at once; schema, start and debug still answer.
  for (int i = 0; i < 1000 && blocked.load() < 20; ++i) std::this_thread::sleep_for(5ms);
  // The wait before this gives up after 1000 sleeps of 5 ms, about five seconds. If fewer than
  // twenty runs could be in progress together, the count would stop short.
  EXPECT_EQ(blocked.load(), 20);
  EXPECT_EQ(Roundtrip(StreamKind::Schema, {})["code"], 200);
  EXPECT_EQ(Roundtrip(StreamKind::Start, {.config = "{}"})["code"], 200);
  // 400 is the driver's usual refusal of a debug command, which still proves that the stream
  // answers.
  EXPECT_EQ(Roundtrip(StreamKind::Debug, {})["code"], 400);
  EXPECT_TRUE(sim->Replies().empty());  // no run reply yet
  {
    // The flag changes under the mutex. Otherwise a run that had just seen false, but was not yet
    // asleep, could miss the notification and wait for good.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Every parked run must still deliver its own reply, looked up by its request id.
  for (const auto& id : ids) EXPECT_TRUE(sim->WaitReply(id, 10s).has_value());
}

TEST_F(LinkTest, MessageSizeLimitAppliesBothWays) {
  // Set before StartClient, so that the client is started with it.
  config::Cfg().DriverGrpc.Limit = 1;  // 1 MiB each way
  // 1 MiB is 1048576 bytes, so a result of 1100000 characters is too large even before the
  // envelope is added.
  driver->commandResult = json(std::string(1100000, 'x'));
  StartClient();
  // A reply over the limit is not sent; the failure is logged, the stream stays.
  auto id = sim->Send(StreamKind::WriteTag, {.id = "d1"});
  ASSERT_TRUE(id.ok());
  // No reply will arrive to wait for, so the log entry is what shows that the attempt is over.
  ASSERT_TRUE(logs->WaitFor("写数据点: 写数据点执行结果返回到驱动管理错误", 1, 10s));
  auto rec = logs->Find("写数据点: 写数据点执行结果返回到驱动管理错误")[0];
  EXPECT_NE(rec["detail"].get<std::string>().find("ResourceExhausted"), std::string::npos);
  // The failure has already been logged, so a short wait is enough to show that nothing follows.
  EXPECT_FALSE(sim->WaitReply(id.value(), 200ms).has_value());
  EXPECT_EQ(client->StreamCount(), 7);
  // A request over the limit ends that stream; the keeper opens it again.
  {
    // Makes the results small again, so that from here on only the request can break the limit.
    std::lock_guard lk(driver->mu);
    driver->commandResult = json("small");
  }
  ASSERT_TRUE(sim->Send(StreamKind::Run, {.command = std::string(1100000, 'y')}).ok());
  ASSERT_TRUE(logs->WaitForExact("执行指令: stream创建错误", 1, 10s));
  auto err = logs->FindExact("执行指令: stream创建错误")[0];
  EXPECT_NE(err["detail"].get<std::string>().find("ResourceExhausted"), std::string::npos)
      << err.dump();
  // Eight is the seven streams opened at the start plus the one opened again.
  WaitReopened(8);
  // A small command on the reopened stream completes normally, and its result shows the changed
  // driver value.
  EXPECT_EQ(Roundtrip(StreamKind::Run, {.command = std::string(1000, 'z')})["result"], "small");
  {
    std::lock_guard lk(driver->mu);
    // The oversized command was stopped by the transport, so none of the runs the driver recorded
    // may be that long.
    for (const auto& r : driver->runs) EXPECT_LT(r.Cmd.size(), 1100000u);
  }
}

}  // namespace
}  // namespace hj::platform::test
