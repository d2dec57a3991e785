/*
 * Checks what the app's warning, recovery, log and platform calls send out, through the AppTest
 * fixture. The first three end in messages captured by mq_, where the tests read topics, payloads
 * and deadlines back. A warning without a table gets one from index_, which has to be filled
 * before the call. Platform calls go instead to the object given to SetPlatform, and fail until
 * there is one.
 */
#include <regex>

#include "app_test_util.h"

namespace hj::app::test {
namespace {

// 2024-05-06T00:09:10Z
constexpr std::int64_t kT = 1714954150;

// Takes whole seconds since the epoch plus extra nanoseconds; offset is in seconds east of UTC, so
// 8 * 3600 prints as +08:00.
ZonedTime At(std::int64_t secs, std::int32_t offset, std::int64_t extraNanos = 0) {
  return ZonedTime{secs * 1'000'000'000 + extraNanos, offset};
}

// TableId stays empty, so a caller must either fill index_ for d1 or set it. Some values come out
// changed: the angle brackets in Ruleid are escaped, the keys b, a are written sorted, and the
// 999'999'999 extra nanoseconds are cut off rather than rounding 08:09:10 up to 08:09:11.
Warn SampleWarn() {
  Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Ruleid = "r<1>";
  WarnTag t;
  t.Tag.ID = "a";
  t.Tag.Fixed = 1;
  t.Value = nlohmann::json{{"b", 2}, {"a", 1.5}};
  w.Fields = {t};
  w.WarningType = {"x", "y"};
  w.Processed = "no";
  w.Time = At(kT, 8 * 3600, 999'999'999);
  w.Alert = true;
  w.Status = "open";
  w.Desc = "d";
  return w;
}

// Only t1 holds d1, so the empty TableId resolves to t1, which then shows in both topic and
// payload. The payload is compared as text, so member order and the nulls of unset parts count
// too.
TEST_F(AppTest, WriteWarning_ResolvesTheTableAndWritesTheRecord) {
  index_->Refill({{"t1", {"d1"}}});
  ASSERT_TRUE(app_->WriteWarning(Context(), SampleWarn()).ok());
  auto m = Only();
  EXPECT_EQ(m.topic, (mq::TopicParts{"warningStorage", "p1", "t1", "d1"}));
  EXPECT_EQ(m.payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"high","ruleid":"r\u003c1\u003e","fields":[{"id":"a","name":"",)"
            R"("tagValue":null,"fixed":1,"mod":null,"range":null,"value":{"a":1.5,"b":2}}],)"
            R"("type":["x","y"],"processed":"no","time":"2024-05-06T08:09:10+08:00",)"
            R"("alert":true,"status":"open","handle":false,"desc":"d"})");
  ASSERT_TRUE(m.deadline);
  EXPECT_GT(*m.deadline, Clock::now() + std::chrono::seconds(50));
}

// An offset shifts the printed clock, not the instant: 00:09:10Z less 3:30 is 20:39:10 the day
// before. The last case is half a second before the epoch and must floor to 23:59:59; cutting
// toward zero would give 00:00:00 of 1970.
TEST_F(AppTest, WriteWarning_TimeForms) {
  struct Case {
    std::optional<ZonedTime> t;
    const char* want;
  } cases[] = {
      {At(kT, 0), "2024-05-06T00:09:10Z"},
      {At(kT, -(3 * 3600 + 30 * 60)), "2024-05-05T20:39:10-03:30"},
      {At(-1, 0, 500'000'000), "1969-12-31T23:59:59Z"},  // whole seconds, rounded down
  };
  for (const auto& c : cases) {
    Warn w = SampleWarn();
    w.TableId = "t1";
    w.Time = c.t;
    ASSERT_TRUE(app_->WriteWarning(Context(), w).ok());
    EXPECT_EQ(nlohmann::json::parse(mq_->Messages().back().payload)["time"], c.want);
  }
  // No time: now, in the local zone with its offset, to the second.
  Warn w = SampleWarn();
  w.TableId = "t1";
  w.Time.reset();
  w.Fields.clear();
  w.WarningType.clear();
  // Clock readings on both sides of the call bracket the time it stamps.
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(app_->WriteWarning(Context(), w).ok());
  std::time_t after = std::time(nullptr);
  auto j = nlohmann::json::parse(mq_->Messages().back().payload);
  // Empty lists are written as null, not as [].
  EXPECT_TRUE(j["fields"].is_null());
  EXPECT_TRUE(j["type"].is_null());
  std::string text = j["time"];
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
      << text;
  std::tm tm{};
  // The format ends at the seconds, so the +08:00 suffix stays unread. timegm then takes the local
  // clock for UTC, eight hours too late, which the subtraction puts right.
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::time_t got = timegm(&tm) - 8 * 3600;
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

// With d1 in two tables the lookup is ambiguous, a different error from d9, which is in none. When
// both ids are empty the table error comes first.
TEST_F(AppTest, WriteWarning_Refusals) {
  index_->Refill({{"t1", {"d1"}}, {"t2", {"d1"}}});
  struct Case {
    const char* table;
    const char* device;
    const char* err;
  } cases[] = {
      {"", "d1", "传入表id为空且在配置中找到多个表id"},
      {"", "d9", "传入表id为空且未在配置中找到"},
      {"", "", "传入表id为空且未在配置中找到"},
      {"t1", "", "设备id为空"},
  };
  for (const auto& c : cases) {
    Warn w = SampleWarn();
    w.TableId = c.table;
    w.TableDataId = c.device;
    Status st = app_->WriteWarning(Context(), w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
  }
  // TableId is set so that the ambiguous d1 is not what stops this warning; the NaN value is.
  Warn nan = SampleWarn();
  nan.TableId = "t1";
  nan.Fields[0].Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(app_->WriteWarning(Context(), nan).ok());  // not writable as JSON
  EXPECT_EQ(mq_->Count(), 0u);
}

// Each case supplies one more id than the one before and meets the next error, which fixes the
// order of the checks: table, device, warning ids.
TEST_F(AppTest, WriteWarningRecovery_ChecksInOrderAndPublishes) {
  WarnRecovery r;
  struct Case {
    const char* table;
    const char* device;
    bool ids;
    const char* err;
  } cases[] = {
      {"", "", false, "表id为空"},
      {"t1", "", false, "设备id为空"},
      {"t1", "d1", false, "报警id为空"},
  };
  for (const auto& c : cases) {
    WarnRecovery w;
    if (c.ids) w.ID = {"w1"};
    Status st = app_->WriteWarningRecovery(Context(), c.table, c.device, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
  }
  r.ID = {"w1", "w2"};
  r.Data.Time = At(kT, 8 * 3600);
  WarnTag t;
  t.Tag.ID = "a";
  t.Value = 3;
  r.Data.Fields = {t};
  ASSERT_TRUE(app_->WriteWarningRecovery(Context(), "t1", "d1", r).ok());
  auto m = Only();
  EXPECT_EQ(m.topic, (mq::TopicParts{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(m.payload,
            R"({"id":["w1","w2"],"data":{"recoveryTime":"2024-05-06T08:09:10+08:00",)"
            R"("recoveryFields":[{"id":"a","name":"","tagValue":null,"fixed":null,"mod":null,)"
            R"("range":null,"value":3}]}})");
}

// Six calls give five messages, in call order. The level calls put project, level, table and
// device in the topic, keeping empty ids as empty parts; Log puts just its first argument after
// logs.
TEST_F(AppTest, DriverLogLines) {
  app_->LogWarn("t1", "d1", nlohmann::json{{"k", "<v>"}});
  app_->LogDebug("", "", "text");
  app_->LogInfo("t1", "d1", 1);
  app_->LogError("t1", "d1", nullptr);
  app_->Log("x", "hello");
  app_->LogInfo("t1", "d1", std::numeric_limits<double>::infinity());  // not writable: dropped
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 5u);
  std::vector<mq::TopicParts> topics = {{"logs", "p1", "warn", "t1", "d1"},
                                        {"logs", "p1", "debug", "", ""},
                                        {"logs", "p1", "info", "t1", "d1"},
                                        {"logs", "p1", "error", "t1", "d1"},
                                        {"logs", "x"}};
  std::vector<std::string> messages = {R"({"k":"\u003cv\u003e"})", R"("text")", "1", "null",
                                       R"("hello")"};
  // The group captures the message as raw JSON, so "text" keeps its quotes while 1 and null have
  // none.
  std::regex form(R"(\{"message":(.*),"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})");
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].topic, topics[i]);
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(msgs[i].payload, sm, form)) << msgs[i].payload;
    EXPECT_EQ(sm[1], messages[i]);
    EXPECT_FALSE(msgs[i].deadline);
  }
  // A failed publication is not reported.
  mq_->FailWith(Error("down"));
  app_->LogInfo("t1", "d1", "ignored");
}

// Notes each call and its arguments as one line of text, so order and content are compared
// together. WriteEvent returns an error and the rest succeed, which shows whether a status is
// passed back unchanged.
class RecordingPlatform : public PlatformRequests {
 public:
  std::vector<std::string> calls;
  Status WriteEvent(const Context&, const Event& e) override {
    calls.push_back("event " + e.EventID);
    return Error("event failed");
  }
  Status RunLog(const Context&, const hj::Log& l) override {
    calls.push_back("runlog " + l.SerialNo);
    return OkStatus();
  }
  Status UpdateTableData(const Context&, const std::string& table, const std::string& id,
                         const std::map<std::string, nlohmann::json>& fields) override {
    calls.push_back("update " + table + " " + id + " " + std::to_string(fields.size()));
    return OkStatus();
  }
  Status FindDevice(const Context&, const std::string& table, const std::string& id,
                    nlohmann::json& out) override {
    calls.push_back("find " + table + " " + id);
    out = {{"id", id}};
    return OkStatus();
  }
};

TEST_F(AppTest, ForwardsPlatformRequests) {
  nlohmann::json out;
  Event e;
  e.EventID = "e1";
  hj::Log l;
  l.SerialNo = "s1";
  EXPECT_EQ(app_->WriteEvent(Context(), e).error().message(), "平台客户端未启动");
  EXPECT_EQ(app_->RunLog(Context(), l).error().message(), "平台客户端未启动");
  EXPECT_EQ(app_->FindDevice(Context(), "t1", "d1", out).error().message(), "平台客户端未启动");
  EXPECT_EQ(app_->UpdateTableData(Context(), "t1", "d1", {}).error().message(), "平台客户端未启动");

  auto pr = std::make_shared<RecordingPlatform>();
  app_->SetPlatform(pr);
  EXPECT_EQ(app_->WriteEvent(Context(), e).error().message(), "event failed");
  EXPECT_TRUE(app_->RunLog(Context(), l).ok());
  EXPECT_TRUE(app_->FindDevice(Context(), "t1", "d1", out).ok());
  EXPECT_EQ(out, (nlohmann::json{{"id", "d1"}}));
  EXPECT_TRUE(app_->UpdateTableData(Context(), "t1", "d1", {{"a", 1}}).ok());
  // Four entries only: the calls made before SetPlatform were refused and never reached a
  // platform.
  EXPECT_EQ(pr->calls,
            (std::vector<std::string>{"event e1", "runlog s1", "find t1 d1", "update t1 d1 1"}));
  EXPECT_EQ(app_->GetProjectId(), "p1");
}

}  // namespace
}  // namespace hj::app::test
