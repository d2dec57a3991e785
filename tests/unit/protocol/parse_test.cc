/*
 * Checks the packet parser at two levels: whole frames through Parse(), and the integer, float and
 * time helpers called directly. The time zone is process-wide state that the results depend on, so
 * tests that check times pin it with a ZoneGuard, which also makes the parser reload its zone. Bad
 * fields inside a valid frame do not fail the parse; they are logged and dropped, so the fixture
 * captures the log and tests compare its messages. The helper tables pair accepted inputs with
 * values and refused inputs with a failure flag or an empty optional.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"
#include "test_util.h"

namespace hj::protocol {
namespace {

using testing::Frame;

// Pins the host zone for the test and restores the previous setting after.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. The reload has to follow setenv, or the parser would go on using the zone it had
  // loaded before.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    ReloadLocalTimeZone();
  }
  // Guards may nest as long as they are destroyed in reverse order, which scoping gives: each one
  // puts back what it found.
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    ReloadLocalTimeZone();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ being set to an empty string, so the
  // destructor must unset the variable in one case and set it in the other.
  std::optional<std::string> old_;
};

// zone_ is a member, so the zone is pinned before SetUp runs and restored after TearDown. Unless a
// test nests another guard, its DataTime values are read as +08:00.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = testing::LogSink::Install(); }
  std::shared_ptr<testing::LogSink> logs_;
  ZoneGuard zone_{"Asia/Shanghai"};
};

// Uses the system clock, so that two calls can bracket the time the parser fills in by itself.
std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Frames one segment, parses it and returns the single result. It uses EXPECT because the ASSERT
// macros cannot be used in a function that returns a value; on failure an empty result is
// returned, so the error case never reaches r->at(0).
ParseResult ParseOne(const std::string& seg) {
  auto r = Parse(Frame(seg));
  EXPECT_TRUE(r.ok()) << seg << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  EXPECT_EQ(r->size(), 1u);
  return r->at(0);
}

// Ends with the CP block still open: each test appends its fields and the closing "&&".
const std::string kHead = "QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&";

TEST_F(ParseTest, SamplePacket) {
  ParseResult r = ParseOne(kHead + "DataTime=20240101120000;a01012-Rtd=12.5,a01012-Flag=N&&");
  EXPECT_EQ(r.ID, "STATION01");
  EXPECT_EQ(r.CID, "");
  EXPECT_EQ(r.CN, "up2011");
  EXPECT_EQ(r.Time, 1704081600000);
  ASSERT_EQ(r.Values.size(), 2u);
  ASSERT_NE(r.Values.Find("a01012-Rtd"), nullptr);
  EXPECT_EQ(*r.Values.Find("a01012-Rtd"), ParseValue(12.5));
  EXPECT_EQ(*r.Values.Find("a01012-Flag"), ParseValue(std::string("N")));
  EXPECT_TRUE(logs_->Messages().empty());

  // Overrides the fixture's zone for the rest of the test. The same wall time is now 8 hours later
  // as an instant, 28800000 ms more.
  ZoneGuard utc("UTC");
  EXPECT_EQ(ParseOne(kHead + "DataTime=20240101120000;a01012-Rtd=12.5&&").Time, 1704110400000);
}

// The packet is kept whenever its time is unusable, and the current time stands in. Only a
// DataTime that is present but malformed is logged. The parser's own clock reading must fall
// between the two taken around the call.
TEST_F(ParseTest, MissingOrBadDataTimeGivesCurrentTime) {
  struct Case {
    std::string cp;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {"a01012-Rtd=1&&", ""},
      {"DataTime=2024010112;a01012-Rtd=1&&",
       "解析DataTime错误,parsing time \"2024010112\": too short"},
      {"DataTime=20240230120000;a01012-Rtd=1&&",
       "解析DataTime错误,parsing time \"20240230120000\": day out of range"},
      {"DataTime=20160824003817123;a01012-Rtd=1&&",
       "解析DataTime错误,parsing time \"20160824003817123\": extra text"},
      // 1970-01-01 08:00:00 in UTC+8 is 0 ms: counts as missing.
      {"DataTime=19700101080000;a01012-Rtd=1&&", ""},
  };
  for (const auto& c : cases) {
    // The sink is shared by all rows, so messages of the row before must be dropped first.
    logs_->Clear();
    std::int64_t before = NowMs();
    ParseResult r = ParseOne(kHead + c.cp);
    std::int64_t after = NowMs();
    EXPECT_GE(r.Time, before) << c.cp;
    EXPECT_LE(r.Time, after) << c.cp;
    EXPECT_EQ(r.Values.size(), 1u) << c.cp;
    if (c.logged.empty())
      EXPECT_TRUE(logs_->Messages().empty()) << c.cp;
    else
      EXPECT_EQ(logs_->Messages(), std::vector<std::string>{c.logged}) << c.cp;
  }
}

// The suffix of the key decides what happens to a pair: measured values become doubles, flags stay
// strings, and other keys are left out without failing the packet.
TEST_F(ParseTest, ValueClasses) {
  ParseResult r = ParseOne(
      kHead +
      "DataTime=20240101120000;a01-Rtd=1;a01-Min=-2;a01-Avg=+3.5;a01-Max=4e2;a01-ZsRtd=.5;"
      "a01-ZsMin=6.;a01-ZsAvg=INF;a01-ZsMax=nan;a01-Cou=100;a01-SampleTime=x;a01-EFlag=X;Flag=D;"
      " a02-Rtd=7;a03-Rtd=1;a03-Rtd=2;a04-rtd=9&&");
  // Returns a number that no row uses when the key is missing or holds a string, so the comparison
  // fails instead of std::get throwing.
  auto num = [&](const char* k) {
    const ParseValue* v = r.Values.Find(k);
    EXPECT_NE(v, nullptr) << k;
    return v && std::holds_alternative<double>(*v) ? std::get<double>(*v) : -12345.0;
  };
  EXPECT_EQ(num("a01-Rtd"), 1);
  EXPECT_EQ(num("a01-Min"), -2);
  EXPECT_EQ(num("a01-Avg"), 3.5);
  EXPECT_EQ(num("a01-Max"), 400);
  EXPECT_EQ(num("a01-ZsRtd"), 0.5);
  EXPECT_EQ(num("a01-ZsMin"), 6);
  EXPECT_EQ(num("a01-ZsAvg"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(num("a01-ZsMax")));
  EXPECT_EQ(num(" a02-Rtd"), 7);  // the blank stays part of the key
  EXPECT_EQ(num("a03-Rtd"), 2);   // the later value wins
  EXPECT_EQ(*r.Values.Find("a01-EFlag"), ParseValue(std::string("X")));
  EXPECT_EQ(*r.Values.Find("Flag"), ParseValue(std::string("D")));
  EXPECT_EQ(r.Values.Find("a01-Cou"), nullptr);
  EXPECT_EQ(r.Values.Find("a01-SampleTime"), nullptr);
  EXPECT_EQ(r.Values.Find("a04-rtd"), nullptr);  // suffixes are case-sensitive
  EXPECT_EQ(r.Values.Find("DataTime"), nullptr);
  // Eight a01 numbers, a01-EFlag, Flag, " a02-Rtd" and one a03-Rtd make 12, so nothing else got
  // in.
  EXPECT_EQ(r.Values.size(), 12u);
}

TEST_F(ParseTest, BadValuesAreLoggedAndLeftOut) {
  ParseResult r =
      ParseOne(kHead +
               "a01-Rtd=abc;a01-Flag=N;a02-Min= 1;a03-Avg=1e999;a04-Max=;a05-ZsRtd=0x10;"
               "a06-ZsMin=1_0;a07-ZsAvg=+-1;a08-ZsMax=-nan;a09-Rtd=2,a09-Rtd=x&&");
  // Only a01-Flag is left. The valid a09-Rtd=2 is gone too: the later bad value for the same key
  // does not leave the earlier one standing.
  EXPECT_EQ(r.Values.size(), 1u);
  EXPECT_NE(r.Values.Find("a01-Flag"), nullptr);
  // One message per bad pair, in packet order. Each names the suffix and quotes the text, but not
  // the full key.
  EXPECT_EQ(logs_->Messages(), (std::vector<std::string>{
                                   "解析Rtd浮点数错误,parsing \"abc\": invalid syntax",
                                   "解析Min浮点数错误,parsing \" 1\": invalid syntax",
                                   "解析Avg浮点数错误,parsing \"1e999\": value out of range",
                                   "解析Max浮点数错误,parsing \"\": invalid syntax",
                                   "解析ZsRtd浮点数错误,parsing \"0x10\": invalid syntax",
                                   "解析ZsMin浮点数错误,parsing \"1_0\": invalid syntax",
                                   "解析ZsAvg浮点数错误,parsing \"+-1\": invalid syntax",
                                   "解析ZsMax浮点数错误,parsing \"-nan\": invalid syntax",
                                   "解析Rtd浮点数错误,parsing \"x\": invalid syntax",
                               }));
}

// CN is read as an integer and printed again after "up", so leading zeros vanish and text that is
// no number gives 0. Without MN= the station id falls back to the first field of the segment, here
// "QN=5". Blanks in the id are kept.
TEST_F(ParseTest, CommandNumberAndStationId) {
  struct Case {
    std::string seg, cn, id;
  } cases[] = {
      {"CN=02011;MN=A;CP=&&&&", "up2011", "A"},
      {"CN=abc;MN=A;CP=&&&&", "up0", "A"},
      {"CN=-7;MN=A;CP=&&&&", "up-7", "A"},
      {"QN=5;CN=9015;CP=&&&&", "up9015", "QN=5"},  // no MN=
      {"CN=2011;MN= A ;CP=&&&&", "up2011", " A "},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseOne(c.seg);
    EXPECT_EQ(r.CN, c.cn) << c.seg;
    EXPECT_EQ(r.ID, c.id) << c.seg;
  }
}

TEST_F(ParseTest, PackageCountBelowOneGivesNoValues) {
  // A count of 0 is not an error: ParseOne still expects one result, only without values.
  EXPECT_TRUE(ParseOne("PNum=0;CN=2011;MN=A;CP=&&a01-Rtd=1&&").Values.empty());
  EXPECT_EQ(ParseOne("PNUM=2;CN=2011;MN=A;CP=&&a01-Rtd=1&&").Values.size(), 1u);
  // Without "CP=&&" the header fields are read as pairs: Flag lands in the values.
  ParseResult r = ParseOne("QN=1;CN=2011;MN=A;Flag=4");
  ASSERT_EQ(r.Values.size(), 1u);
  EXPECT_EQ(*r.Values.Find("Flag"), ParseValue(std::string("4")));
}

TEST_F(ParseTest, ShortFrames) {
  // These 7 bytes stop at the first length check. The 8-byte frame below passes it and is refused
  // by the later check for 12, which shows where the boundary lies.
  auto seven = Parse("##0000\r");
  ASSERT_FALSE(seven.ok());
  EXPECT_EQ(seven.error().message(), "报文长度小于8");
  EXPECT_EQ(KindOf(seven.error()), FrameErrorKind::TooShort);
  auto eight = Parse("##00FF\r\n");
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.error().message(), "报文长度小于12");  // reached Decode
}

// Parse keeps per-thread scratch and zone caches; many threads at once must
// each get their own packet's values.
TEST_F(ParseTest, ConcurrentCallersGetTheirOwnResults) {
  std::vector<std::thread> threads;
  // The threads only count mismatches; the one assertion runs after all of them have been joined,
  // when the count is final.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 500; ++i) {
        // The hour is shifted by 7 per thread, so at the same step the threads expect different
        // times, and a value leaking from another thread's cache or scratch would show up.
        const int hour = (t * 7 + i) % 24;
        const std::string seg =
            fmt::format("CN=2011;MN=T{};CP=&&DataTime=202401{:02d}{:02d}0000;a-Rtd={};b-Flag=F{}&&",
                        t, 1 + i % 28, hour, i, t);
        auto r = Parse(Frame(seg));
        // Starts from 2024-01-01 00:00 +08:00. For t = 1 and i = 30 the hour is 37 % 24 = 13 and
        // the day is 3, so the result is the start plus 2 days and 13 hours, 1704258000000. Days
        // stop at 28, so the month never changes.
        const std::int64_t want = 1704038400000 + (i % 28) * 86400000LL + hour * 3600000LL;
        if (!r.ok() || r->at(0).ID != fmt::format("T{}", t) || r->at(0).Time != want ||
            *r->at(0).Values.Find("a-Rtd") != ParseValue(double(i)) ||
            *r->at(0).Values.Find("b-Flag") != ParseValue(fmt::format("F{}", t)))
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The header's integers: up to 18 digits skip the overflow check, longer
// ones take it; both refuse what is not an int64.
TEST(ParseInt, Table) {
  // The rows of 18 nines are the longest inputs without an overflow check. Leading zeros count as
  // digits but must not cause a refusal, as the 22-digit form of INT64_MAX shows. INT64_MIN needs
  // its own row because its magnitude is one more than INT64_MAX.
  struct Case {
    const char* in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"2011", true, 2011},
      {"-5", true, -5},
      {"+7", true, 7},
      {"", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"999999999999999999", true, 999999999999999999},
      {"-999999999999999999", true, -999999999999999999},
      {"9223372036854775807", true, INT64_MAX},
      {"0009223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 42;
    EXPECT_EQ(detail::ParseInt(c.in, v), c.ok) << c.in;
    // The value is compared only on success; what v holds after a refusal is not pinned down.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(ParseFloat64, Table) {
  // Underflow and overflow differ: 1e-400 is accepted as 0, while 2e308 is refused. Infinity may
  // carry a sign but NaN may not, and hex floats and digit separators are refused.
  struct Case {
    std::string_view text;
    bool ok;
    double want;
  } cases[] = {
      {"0", true, 0},
      {"-0.5", true, -0.5},
      {"+2", true, 2},
      {"1e3", true, 1000},
      {"1E-3", true, 0.001},
      {"1.e2", true, 100},
      {".25", true, 0.25},
      {"007", true, 7},
      {"1e-400", true, 0},
      {"4.9e-324", true, 4.9e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"inf", true, INFINITY},
      {"-Infinity", true, -INFINITY},
      {"+INF", true, INFINITY},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {".", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"1 ", false, 0},
      {" 1", false, 0},
      {"1,5", false, 0},
      {"0x1p3", false, 0},
      {"1_000", false, 0},
      {"infinit", false, 0},
      {"infx", false, 0},
      {"nan(1)", false, 0},
      {"+nan", false, 0},
      {"--1", false, 0},
      {"2e308", false, 0},
      {"-1e309", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    Status st = detail::ParseFloat64(c.text, v);
    EXPECT_EQ(st.ok(), c.ok) << "'" << c.text << "'";
    if (c.ok && st.ok()) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  double v = 0;
  ASSERT_TRUE(detail::ParseFloat64("NaN", v).ok());
  EXPECT_TRUE(std::isnan(v));
}

// Short plain decimals take an exact shortcut; it must agree with the full
// parser bit for bit.
TEST(ParseFloat64, ShortcutMatchesFullParser) {
  // The fixed seed makes every run test the same strings, so a failure can be repeated.
  std::mt19937_64 rng(53);
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    if (rng() % 4 == 0) s += rng() % 2 ? '-' : '+';
    // Up to 17 digits goes past 2^53, about 9.0e15, beyond which a double no longer holds every
    // integer, so inputs on both sides of that limit are compared.
    const int digits = 1 + static_cast<int>(rng() % 17);
    // Ranges from -1 to digits. With three digits, 0 gives ".123" and 2 gives "12.3", while -1 and
    // 3 both give "123", because the loop never reaches index 3.
    const int point = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: none
    for (int i = 0; i < digits; ++i) {
      if (i == point) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    double got = 0;
    ASSERT_TRUE(detail::ParseFloat64(s, got).ok()) << s;
    // std::from_chars does not accept a leading '+', so any sign is stripped here and a minus is
    // applied again below.
    std::string body = s[0] == '+' || s[0] == '-' ? s.substr(1) : s;
    double want = 0;
    std::from_chars(body.data(), body.data() + body.size(), want);
    if (s[0] == '-') want = -want;
    // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal: "-0" must keep its
    // sign.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << s << " " << got << " " << want;
  }
}

TEST(ParseTime, Table) {
  ZoneGuard zone("Asia/Shanghai");
  const std::int64_t base = 1704081600000;  // 2024-01-01 12:00:00 +08:00
  // An empty want marks text that must be refused. Fractions may follow a dot or a comma and are
  // cut to milliseconds, not rounded: .123999 gives 123.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"20240101120000", base},
      {"20240101120000.5", base + 500},
      {"20240101120000,123", base + 123},
      {"20240101120000.123999", base + 123},
      {"20240229000000", 1709136000000},  // leap day
      {"20231231235959", base - 12 * 3600 * 1000 - 1000},
      {"19700101080000", 0},
      {"19000101000000", -2209017943000},  // local mean time +08:05:43 before 1901
      {"20230229000000", std::nullopt},
      {"21000229000000", std::nullopt},  // not a leap year
      {"20240431000000", std::nullopt},
      {"20241301000000", std::nullopt},
      {"20240001000000", std::nullopt},
      {"20240100000000", std::nullopt},
      {"20240101240000", std::nullopt},
      {"20240101126000", std::nullopt},
      {"20240101120060", std::nullopt},
      {"2024010112000", std::nullopt},
      {"20240101120000.", std::nullopt},
      {"20240101120000Z", std::nullopt},
      {"20240101120000.5x", std::nullopt},
      {"2024-1-01120000", std::nullopt},
      {" 20240101120000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseTimeToMilliseconds(c.text);
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.text;
      // Refused rows stop here, since there is no result to dereference.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, *c.want) << c.text;
  }
}

// Clock changes: Shanghai kept summer time 1986-1991. A wall time in the
// spring gap is moved forward by the gap; the autumn overlap takes the
// standard-time reading. The cached path and the uncached one must agree
// with the C library on every hour around the changes.
TEST(ParseTime, SummerTimeChanges) {
  ZoneGuard zone("Asia/Shanghai");
  // 1986-05-04 02:00 +08 became 03:00 +09.
  EXPECT_EQ(*parseTimeToMilliseconds("19860504013000"), 515525400000);  // +08
  // 02:30 never appeared on the clock. It moves on by the missing hour, so it gives the same
  // instant as 03:30 on the next line.
  EXPECT_EQ(*parseTimeToMilliseconds("19860504023000"), 515529000000);  // in the gap: 03:30 +09
  EXPECT_EQ(*parseTimeToMilliseconds("19860504033000"), 515529000000);  // +09
  // 1986-09-14 02:00 +09 became 01:00 +08: 01:30 exists twice.
  EXPECT_EQ(*parseTimeToMilliseconds("19860914013000"), 527016600000);  // the +08 reading
  // Before the overlap there is only one reading. One hour later the clock first shows 01:30, at
  // 527013000000; the result expected above is the second 01:30, 3600000 ms after that.
  EXPECT_EQ(*parseTimeToMilliseconds("19860914003000"), 527009400000);  // +09

  // Walks about three and a half days around the spring change in half-hour steps. Each instant is
  // turned into local text by the C library and must parse back to itself. That works because no
  // wall time occurs twice in this span.
  for (std::int64_t t = 515400000; t < 515700000; t += 1800) {
    time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    EXPECT_EQ(*parseTimeToMilliseconds(buf), t * 1000) << buf;
  }
}

TEST(ParseTime, FollowsZoneChangeInProcess) {
  {
    // The block ends this guard before the next zone is set.
    ZoneGuard utc("UTC");
    EXPECT_EQ(*parseTimeToMilliseconds("20240101120000"), 1704110400000);
  }
  {
    // Parses the same text as under UTC, so a zone or day still cached from there would give a
    // result 5 hours too early. The July line checks that the summer offset is taken from the date
    // and not from the zone alone.
    ZoneGuard ny("America/New_York");
    EXPECT_EQ(*parseTimeToMilliseconds("20240101120000"), 1704128400000);  // -05:00
    EXPECT_EQ(*parseTimeToMilliseconds("20240701120000"), 1719849600000);  // -04:00
  }
}

}  // namespace
}  // namespace hj::protocol
