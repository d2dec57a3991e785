/*
 * Checks the logger from level filtering down to the exact text of a record: key order, escaping,
 * time forms, the fields a context or identity adds, and the descriptor or file that receives the
 * output. Tests on record content call Init, which installs a capturing sink as the process-wide
 * one, then log through Default(), a derived Logger or the free functions and compare the captured
 * strings. Tests on descriptors run InitLogger inside CaptureFd instead, and the formatting
 * functions are also called directly, without a logger. Level, identity and sink are process
 * state, so a test that depends on them has to install its own before it logs.
 */
#include "runtime/log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "log_test_util.h"
#include "runtime/log/record_format.h"

namespace hj::log {
namespace {

using testing::CaptureFd;
using testing::CaptureSink;
using testing::ReadFd;
using ojson = nlohmann::ordered_json;

// Installs a new sink for the whole process and returns the same pointer, so the test can read
// what the logger wrote. With the defaults there is no identity, and a record carries service or
// projectId only if a context adds them.
std::shared_ptr<CaptureSink> Init(LogLevel level = InfoLevel, std::string format = "json",
                                  Syslog id = {}) {
  auto sink = std::make_shared<CaptureSink>();
  Config cfg;
  cfg.Level = level;
  cfg.Format = std::move(format);
  cfg.syslog = std::move(id);
  InitLoggerWithSink(cfg, sink);
  return sink;
}

// The record with its time value replaced by "T".
std::string NoTime(const std::string& rec) {
  // Message text cannot match by accident: quotes inside a JSON string are written as \" and so
  // break the pattern.
  static const std::regex t(R"re("time":"[^"]*")re");
  return std::regex_replace(rec, t, R"("time":"T")");
}

// Top-level keys in the order they stand in the record. This needs ordered_json, because plain
// nlohmann::json sorts keys by name and would hide a wrong order. A parsed object holds a key
// once, so repeated keys do not show up here.
std::vector<std::string> Keys(const std::string& rec) {
  std::vector<std::string> k;
  ojson j = ojson::parse(rec);
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// Fixes the time zone, because the time patterns in these tests expect the offset +08:00 whatever
// the machine is set to.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the new TZ value now; localtime_r, unlike localtime, need not
    // reread it.
    tzset();
  }
};

// From 2 to 5 each level adds one kind of record. 0 and 1 still let errors through, and values
// above 5 behave like info (4). 4000000000 would be negative as a signed 32-bit number, so it also
// shows that a huge level is not mistaken for one below 2.
TEST_F(LoggerTest, LevelThresholdTable) {
  struct Case {
    LogLevel level;
    const char* written;
  } cases[] = {
      {0, "ERROR"},           {1, "ERROR"},           {2, "ERROR"},
      {3, "WARN ERROR"},      {4, "INFO WARN ERROR"}, {5, "DEBUG INFO WARN ERROR"},
      {6, "INFO WARN ERROR"}, {7, "INFO WARN ERROR"}, {4000000000u, "INFO WARN ERROR"},
  };
  for (const auto& c : cases) {
    auto sink = Init(c.level);
    Logger l = Default();
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    std::string got;
    for (auto& r : sink->Records()) {
      if (!got.empty()) got += ' ';
      got += ojson::parse(r)["level"].get<std::string>();
    }
    EXPECT_EQ(got, c.written) << "level " << c.level;
    // Debug is on at exactly 5, since 6 and above fall back to info. Warnings can be tested with
    // >= 3 because that fallback includes them.
    EXPECT_EQ(IsLevelEnabled(DebugLevel), c.level == 5) << "level " << c.level;
    EXPECT_EQ(l.IsLevelEnabled(WarnLevel), c.level >= 3) << "level " << c.level;
  }
}

TEST_F(LoggerTest, SetLevelThroughOneDerivedLoggerAppliesToAll) {
  auto sink = Init(InfoLevel);
  Logger a = Default().WithField("k", "a");
  Logger b = WithContext(Context().WithModule("m"));
  b.SetLevel(DebugLevel);
  a.Debugf("one");
  Debugf("two");
  Default().Debugln("three");
  EXPECT_EQ(sink->Size(), 3u);
  SetLevel(InfoLevel);
  b.Debugf("dropped");
  EXPECT_EQ(sink->Size(), 3u);
}

// Pins the whole record byte for byte. The context sets neither service nor project, so both come
// from the identity, while detail is the text of the error. Quotes are escaped, but <, > and &
// stay as they are.
TEST_F(LoggerTest, ErrorInStartStreamHasKeysInRecordOrder) {
  auto sink = Init(InfoLevel, "json", {"p1-s1-d1", "p1"});
  Context ctx = Context().WithModule("启动驱动").WithGroup("g1");
  WithContext(NewErrorContext(ctx, Error("boom <x> & \"y\""))).Errorf("启动失败: {}", 42);
  EXPECT_EQ(NoTime(sink->Last()),
            R"({"time":"T","level":"ERROR","msg":"启动失败: 42","logType":"__syslog__",)"
            R"("service":"p1-s1-d1","module":"启动驱动","projectId":"p1","group":"g1",)"
            R"("detail":"boom <x> & \"y\""})"
            "\n");
}

// The setters run in exactly the reverse of the expected key order, so the test passes only if the
// logger fixes the order itself and does not follow the calls.
TEST_F(LoggerTest, AllContextFieldsInOrder) {
  auto sink = Init(InfoLevel, "json", {"svc", "proj"});
  Context ctx = Context()
                    .WithDetail("det")
                    .WithFlow("fl")
                    .WithTableData("dev1")
                    .WithFocus(FocusNotice)
                    .WithSuggest("sug")
                    .WithGroup("grp")
                    .WithTable("tbl")
                    .WithProject("prj")
                    .WithModule("mod")
                    .WithService("srv")
                    .WithStack(Error("stacked"))
                    .WithTag("tg")
                    .WithUserID("u1")
                    .WithTraceID("t1");
  Default().InfoContext(ctx, "m");
  std::string rec = sink->Last();
  EXPECT_EQ(Keys(rec),
            (std::vector<std::string>{"time", "level", "msg", "trace_id", "user_id", "tag", "stack",
                                      "logType", "service", "module", "projectId", "table", "group",
                                      "suggest", "focus", "tableData", "flow", "detail"}));
  auto j = ojson::parse(rec);
  EXPECT_EQ(j["focus"], 1);  // a number, not a string
  // Attached values win over the identity given to Init (svc, proj).
  EXPECT_EQ(j["service"], "srv");
  EXPECT_EQ(j["projectId"], "prj");
  // Only the start is compared: the message and a line break come first, and the stack text after
  // them differs between builds.
  EXPECT_EQ(j["stack"].get<std::string>().rfind("stacked\n", 0), 0u);
}

// Empty strings and a focus of zero or less leave no key in the record. An attached empty service
// is not the same as none: it blocks the fallback to "svc", and logType disappears with the
// service, while projectId still falls back to "proj".
TEST_F(LoggerTest, ContextFieldPresenceAndIdentityFallbacks) {
  struct Case {
    const char* name;
    Syslog id;
    Context ctx;
    const char* attrs;  // the record after "msg"
  } cases[] = {
      {"identity fallback",
       {"svc", "proj"},
       Context(),
       R"(,"logType":"__syslog__","service":"svc","projectId":"proj")"},
      {"no identity", {}, Context(), ""},
      {"empty module", {}, Context().WithModule(""), ""},
      {"focus zero", {}, Context().WithFocus(0), ""},
      {"focus negative", {}, Context().WithFocus(-3), ""},
      {"focus two", {}, Context().WithFocus(2), R"(,"focus":2)"},
      {"attached empty service wins",
       {"svc", "proj"},
       Context().WithService(""),
       R"(,"projectId":"proj")"},
      {"attached values win",
       {"svc", "proj"},
       Context().WithService("s2").WithProject("p2"),
       R"(,"logType":"__syslog__","service":"s2","projectId":"p2")"},
      {"tdm",
       {},
       NewTDMContext(Context(), "t1", "d1", "设备上传报文"),
       R"(,"module":"设备上传报文","table":"t1","tableData":"d1")"},
  };
  for (const auto& c : cases) {
    auto sink = Init(InfoLevel, "json", c.id);
    WithContext(c.ctx).Infof("x");
    EXPECT_EQ(NoTime(sink->Last()),
              std::string(R"({"time":"T","level":"INFO","msg":"x")") + c.attrs + "}\n")
        << c.name;
  }
}

// The identity is looked up when WithContext runs, not when the parent logger was made: before
// stems from the "old" setup, yet the logger derived from it carries "new".
TEST_F(LoggerTest, FallbackReadsTheProcessDefaultAtDerivation) {
  Init(InfoLevel, "json", {"old", "oldp"});
  Logger before = Default();
  Init(InfoLevel, "json", {"new", "newp"});
  Logger derived = before.WithContext(Context());
  // The three attributes are logType, service and projectId, so indexes 1 and 2 below are the
  // identity values.
  ASSERT_EQ(derived.attrs().size(), 3u);
  EXPECT_EQ(std::get<std::string>(derived.attrs()[1].value), "new");
  EXPECT_EQ(std::get<std::string>(derived.attrs()[2].value), "newp");
  EXPECT_EQ(FromServiceContext(Context()), "new");
  // An attached empty project counts as set and is returned instead of "newp".
  EXPECT_EQ(FromProjectContext(Context().WithProject("")), "");
}

// Each derivation appends its fields without looking for ones already there. The raw text is
// compared because a JSON parser would merge the two module keys.
TEST_F(LoggerTest, DerivingTwiceRepeatsFields) {
  auto sink = Init();
  Context ctx = Context().WithModule("m");
  Default().WithContext(ctx).WithContext(ctx).Infof("x");
  EXPECT_EQ(NoTime(sink->Last()),
            R"({"time":"T","level":"INFO","msg":"x","module":"m","module":"m"})"
            "\n");
}

// Suggestion and focus are taken only when the error passed in is itself a LogError. Once it is
// wrapped, its text still reaches the detail, but the other two are gone.
TEST_F(LoggerTest, ErrorContextSuggestAndFocusOnlyFromALogErrorItself) {
  Init();
  Error base("连接失败");
  std::optional<Error> notice = NewErrorFocusNotice("检查网络", base);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->message(), "连接失败");
  // The notice takes over the message of base without becoming a wrapper around it, so there is no
  // cause to follow.
  EXPECT_EQ(notice->cause(), nullptr);
  ASSERT_NE(notice->As<LogError>(), nullptr);
  EXPECT_FALSE(notice->As<LogError>()->ERR->stack().empty());
  // No error in, no error out: callers can pass an optional result straight through.
  EXPECT_FALSE(NewErrorFocusNotice("x", std::nullopt).has_value());

  Context direct = NewErrorContext(Context(), *notice);
  EXPECT_EQ(FromDetailContext(direct), "连接失败");
  EXPECT_EQ(FromSuggestContext(direct), "检查网络");
  EXPECT_EQ(FromFocusContext(direct), FocusNotice);

  // %w is replaced by the inner message, which gives "外层: 连接失败" as the detail.
  Context wrapped = NewErrorContext(Context(), Error::Wrap("外层: %w", *notice));
  EXPECT_EQ(FromDetailContext(wrapped), "外层: 连接失败");
  EXPECT_EQ(FromSuggestContext(wrapped), "");
  EXPECT_EQ(FromFocusContext(wrapped), 0);

  // Without an error the context comes back with its module intact and no detail added.
  Context base_ctx = Context().WithModule("m");
  Context same = NewErrorContext(base_ctx, std::optional<Error>());
  EXPECT_EQ(FromDetailContext(same), "");
  EXPECT_EQ(FromModuleContext(same), "m");
}

// A space goes between all operands, also between two strings, and no line break ends up in msg.
// Numbers, booleans and errors are turned into text first.
TEST_F(LoggerTest, LnOperandsJoinedBySingleSpaces) {
  auto sink = Init();
  Errorln("a", "b");
  EXPECT_EQ(ojson::parse(sink->Last())["msg"], "a b");
  Errorln("a");
  EXPECT_EQ(ojson::parse(sink->Last())["msg"], "a");
  Default().Println(1, "x", 2.5, true, Error("e"));
  EXPECT_EQ(ojson::parse(sink->Last())["msg"], "1 x 2.5 true e");
}

// The identity is set here, yet the free functions do not write it: service and projectId are
// attached by WithContext, which these calls skip. Debug level is needed for all five records to
// appear.
TEST_F(LoggerTest, PackageLevelRecordsCarryOnlyTimeLevelMsg) {
  auto sink = Init(DebugLevel, "json", {"svc", "proj"});
  Infof("i {}", 1);
  Debugf("d");
  Warnf("w");
  Errorf("e");
  Errorln("l", 2);
  for (auto& r : sink->Records())
    EXPECT_EQ(Keys(r), (std::vector<std::string>{"time", "level", "msg"})) << r;
  EXPECT_EQ(sink->Size(), 5u);
}

// Keys inside data come out sorted (a, b, c) although b is given first, because nlohmann::json
// keeps objects ordered by name. Fields of the logger itself keep the order in which they were
// added, so k stands before data.
TEST_F(LoggerTest, DataAndFieldAttributes) {
  auto sink = Init();
  nlohmann::json data = {{"b", {1, 2.5, nullptr, true}}, {"a", "<x>"}, {"c", 1e21}};
  Default().WithField("k", "v").NewData(data).Infof("x");
  EXPECT_EQ(NoTime(sink->Last()), R"({"time":"T","level":"INFO","msg":"x","k":"v",)"
                                  R"("data":{"a":"<x>","b":[1,2.5,null,true],"c":1e+21}})"
                                  "\n");
}

// The fraction has one to nine digits and may not end in zero: .12 matches, .120 does not. If it
// is zero, the point is left out as well.
TEST_F(LoggerTest, JsonTimeIsRfc3339WithTrimmedFraction) {
  auto sink = Init();
  static const std::regex re(
      R"re(^\{"time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?\+08:00","level":"INFO")re");
  for (int i = 0; i < 20; ++i) Infof("t");
  for (auto& r : sink->Records()) EXPECT_TRUE(std::regex_search(r, re)) << r;
}

// Unlike JSON, the text form has exactly three fraction digits and quotes a value only where
// needed, here for = and for the space. The empty project in the identity leaves no projectId.
TEST_F(LoggerTest, TextLayout) {
  auto sink = Init(InfoLevel, "text", {"svc", ""});
  Context ctx = Context().WithModule("TCP服务器").WithFocus(1).WithDetail("a=b");
  WithContext(ctx).WithField("k", "two words").Warnf("hello");
  static const std::regex re(
      R"re(^time=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\+08:00 level=WARN msg=hello )re"
      R"re(logType=__syslog__ service=svc module=TCP服务器 focus=1 detail="a=b" k="two words"\n$)re");
  EXPECT_TRUE(std::regex_match(sink->Last(), re)) << sink->Last();
  Infof("");
  // The raw string contains a real line break, so this also requires the empty message to be the
  // end of the record.
  EXPECT_NE(sink->Last().find(R"( msg=""
)"),
            std::string::npos);
}

// Quotes are added for an empty value, a space, =, a quote, control characters, invalid UTF-8 and
// Unicode characters such as U+3000 or U+200B. A backslash alone does not call for them, so a\b
// stays bare, and so does ordinary Chinese text.
TEST(RecordFormat, TextQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"(a\b)"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"中文", "中文"},
      {"中\u3000文", R"("中\u3000文")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\xff", R"("\xff")"},
      {"<&>", "<&>"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(RecordFormat, JsonEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"<>&\x7f", "\"<>&\x7f\""},
      {"中文", "\"中文\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Turns a UTC date into Unix seconds. timegm ignores TZ, so the values in the table do not depend
// on the zone that happens to be set. struct tm counts years from 1900 and months from 0: May 2024
// is stored as 124 and 4.
std::int64_t UnixOf(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// The text form cuts to milliseconds and does not round: 999999999 ns gives .999 and 1 ns gives
// .000. JSON keeps all nine digits less trailing zeros, so 120000000 ns becomes .12. Every row has
// a different second, so a result carried over from the row before would show as a mismatch.
TEST(RecordFormat, TimeFormsAndZones) {
  struct Case {
    const char* tz;
    std::int64_t sec;
    long nanos;
    const char* json;
    const char* text;
  } cases[] = {
      {"Asia/Shanghai", UnixOf(2024, 5, 6, 0, 9, 10), 0, "2024-05-06T08:09:10+08:00",
       "2024-05-06T08:09:10.000+08:00"},
      {"Asia/Shanghai", UnixOf(2024, 5, 6, 0, 9, 11), 120000000, "2024-05-06T08:09:11.12+08:00",
       "2024-05-06T08:09:11.120+08:00"},
      {"Asia/Shanghai", UnixOf(2024, 5, 6, 0, 9, 12), 1, "2024-05-06T08:09:12.000000001+08:00",
       "2024-05-06T08:09:12.000+08:00"},
      {"Asia/Shanghai", UnixOf(2024, 5, 6, 0, 9, 13), 999999999,
       "2024-05-06T08:09:13.999999999+08:00", "2024-05-06T08:09:13.999+08:00"},
      {"UTC", UnixOf(2024, 1, 2, 3, 4, 5), 5000000, "2024-01-02T03:04:05.005Z",
       "2024-01-02T03:04:05.005Z"},
      {"Asia/Kolkata", UnixOf(2024, 1, 2, 3, 4, 6), 0, "2024-01-02T08:34:06+05:30",
       "2024-01-02T08:34:06.000+05:30"},
      {"America/St_Johns", UnixOf(2024, 1, 2, 3, 4, 7), 0, "2024-01-01T23:34:07-03:30",
       "2024-01-01T23:34:07.000-03:30"},
      // Daylight-saving change in New York at 2024-03-10 07:00:00Z.
      {"America/New_York", UnixOf(2024, 3, 10, 6, 59, 59), 0, "2024-03-10T01:59:59-05:00",
       "2024-03-10T01:59:59.000-05:00"},
      {"America/New_York", UnixOf(2024, 3, 10, 7, 0, 0), 0, "2024-03-10T03:00:00-04:00",
       "2024-03-10T03:00:00.000-04:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    const LocalSecond& s = LocalSecondOf(c.sec);
    std::string j, t;
    AppendTimeJson(j, s, c.nanos);
    AppendTimeText(t, s, c.nanos);
    EXPECT_EQ(j, c.json) << c.tz;
    EXPECT_EQ(t, c.text) << c.tz;
  }
  // TZ belongs to the process and this test has no fixture to set it, so it is put back for
  // whatever runs next.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

// Only the exact word "stderr" selects standard error, and only the exact word "json" selects
// JSON. Other spellings, an empty value, and "file" without a path fall back to standard output or
// to text.
TEST_F(LoggerTest, OutputAndFormatChoice) {
  struct Case {
    const char* output;
    bool withFile;
    const char* format;
    int fd;  // where the record goes; 0: the file
    bool json;
  } cases[] = {
      {"stdout", false, "json", 1, true}, {"stderr", false, "json", 2, true},
      {"STDERR", false, "json", 1, true}, {"file", false, "json", 1, true},
      {"", false, "JSON", 1, false},      {"other", false, "", 1, false},
      {"file", true, "text", 0, false},
  };
  auto dir = std::filesystem::temp_directory_path() / ("hj_log_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& c : cases) {
    Config cfg;
    cfg.Output = c.output;
    cfg.Format = c.format;
    std::string path = (dir / ("app" + std::to_string(n++) + ".log")).string();
    if (c.withFile) cfg.OutputFile = path;
    std::string out1, out2;
    // Both descriptors are captured at once, so a record that goes to the wrong one is seen as
    // well.
    out2 = CaptureFd(2, [&] {
      out1 = CaptureFd(1, [&] {
        InitLogger(cfg);
        Infof("rec");
        // Info records may wait to be written in a batch. They have to go out before CaptureFd
        // restores the descriptor, or the capture would miss them.
        Flush();
      });
    });
    std::string got = c.fd == 1 ? out1 : c.fd == 2 ? out2 : "";
    if (c.fd == 0) {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      got = ss.str();
    }
    SCOPED_TRACE(std::string(c.output) + "/" + c.format);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.rfind(c.json ? "{\"time\":" : "time=", 0), 0u) << got;
    // The other descriptor must stay empty; for the file case it is standard output that is
    // checked.
    EXPECT_EQ((c.fd == 1 ? out2 : out1), "");
  }
  std::filesystem::remove_all(dir);
}

// Info records on a descriptor wait to be written together; a warning takes
// the waiting ones out first, in order, and the flusher writes the rest by
// itself within a moment.
TEST_F(LoggerTest, InfoRecordsWaitForABatchWarningsDoNot) {
  auto lines = [](const std::string& out) {
    std::vector<std::string> msgs;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      msgs.push_back(nlohmann::json::parse(l).at("msg").get<std::string>());
    return msgs;
  };
  Config cfg;
  cfg.Output = "stdout";
  cfg.Format = "json";
  std::string afterWarn, later;
  std::string all = CaptureFd(1, [&] {
    InitLogger(cfg);
    Infof("a");
    Infof("b");
    Warnf("c");
    // ReadFd uses pread, which leaves the file offset alone, so the records that follow are still
    // written at the end.
    afterWarn = ReadFd(1);
    Infof("d");
    // No Flush here: "d" has to arrive by itself. The deadline only keeps the test from hanging if
    // it never does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((later = ReadFd(1)).find("\"d\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(lines(afterWarn), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines(all), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A default-constructed Logger writes dated plain lines to standard error, with fields added as
// k=v after the message. Debug stays off even after SetLevel, so the pattern, which covers the
// whole output, allows just three lines.
TEST(PlainLogger, BeforeInitializationForwardsToStderrLines) {
  Logger plain;
  std::string out = CaptureFd(2, [&] {
    plain.Infof("hello {}", 1);
    plain.Debugf("hidden");
    plain.SetLevel(DebugLevel);  // no effect on the plain line logger
    plain.Debugln("hidden too");
    plain.WithField("k", "v").Errorln("a", "b");
    PlainPrintln("读取配置错误, x");
  });
  static const std::regex re(R"re(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) hello 1\n)re"
                             R"re(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a b k=v\n)re"
                             R"re(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 读取配置错误, x\n$)re");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
  EXPECT_FALSE(plain.IsLevelEnabled(DebugLevel));
}

TEST(PlainLoggerDeathTest, ProcessDefaultBeforeInitLogger) {
  // In this style the child starts the test binary afresh and runs only this test, so no
  // InitLogger call from another test can have taken effect in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Infof("early {}", 1);
        Debugf("dropped");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} early 1\n$");
}

// A fatal record carries level ERROR, so it is written even at ErrorLevel. It must have reached
// standard error by the time the process ends with status 1, for a derived logger as well as for
// the free function.
TEST(LoggerDeathTest, FatalWritesOneErrorRecordAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config cfg;
  cfg.Output = "stderr";
  cfg.Format = "json";
  cfg.Level = ErrorLevel;
  EXPECT_EXIT(
      {
        InitLogger(cfg);
        Default().WithField("k", "v").Fatalf("fatal {}", 7);
      },
      ::testing::ExitedWithCode(1),
      R"("level":"ERROR","msg":"fatal 7","k":"v"\})"
      "\n$");
  EXPECT_EXIT(
      {
        InitLogger(cfg);
        Fatalln("a", 2);
      },
      ::testing::ExitedWithCode(1),
      R"("level":"ERROR","msg":"a 2"\})"
      "\n$");
}

// Eight threads write 16000 records of varying length. Records of different threads may mix, but
// each must be whole, and those of one thread must keep their order.
TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  auto sink = Init(InfoLevel, "json", {"svc", "proj"});
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      Logger l = WithContext(Context().WithModule("m").WithTable("t").WithGroup("g"));
      for (int i = 0; i < kPerThread; ++i) {
        // Sets the value already in force, so the write races with the level checks of other
        // threads without dropping a record.
        if (i % 500 == 0) SetLevel(InfoLevel);  // concurrent level writes
        l.Infof("thread {} record {} {}", t, i, std::string(static_cast<size_t>(i % 300), 'x'));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (auto& r : recs) {
    ASSERT_EQ(r.back(), '\n');
    // The only line break is the last character, so two records cannot have been run together.
    ASSERT_EQ(r.find('\n'), r.size() - 1);
    auto j = ojson::parse(r);
    int t, i;
    ASSERT_EQ(std::sscanf(j["msg"].get<std::string>().c_str(), "thread %d record %d", &t, &i), 2);
    // next[t] is the number expected from thread t, so a lost, doubled or swapped record breaks
    // the sequence.
    EXPECT_EQ(next[t]++, i);
  }
}

}  // namespace
}  // namespace hj::log
