/*
 * Tests of the Decimal type: conversion from and to floats and integers, plain text output, exact
 * arithmetic, division, rounding and comparison. Fixed tables hold the edge cases, while seeded
 * random loops check the conversions and the text output against an independent source, either
 * std::to_chars or the JSON writer. Many inputs go beyond 64 or 128 bits on purpose, so that
 * results are also checked where a machine integer can no longer hold the digits.
 */
#include "runtime/convert/decimal.h"

#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace hj::convert {
namespace {

// Text that does not parse is reported as a failure and replaced by a default Decimal, so the test
// goes on instead of dereferencing an empty optional.
Decimal S(const std::string& s) {
  auto d = Decimal::FromString(s);
  EXPECT_TRUE(d) << s;
  return d ? *d : Decimal();
}

// The shortest round-trip digits of v (scientific form: fewest significant
// digits, the closest of them on a tie), read as a decimal.
template <class F>
Decimal Shortest(F v) {
  // F must stay the original type. A float widened to double would print the digits of the double,
  // so 0.1f would become 0.10000000149011612. The shortest scientific form of a double takes at
  // most 24 characters, well inside the buffer.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return S(std::string(buf, r.ptr));
}

TEST(Decimal, FromFloatIsShortestRoundTrip) {
  // Some literals are rounded before the call: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so 9007199254740992 is the right answer. Negative zero loses its sign.
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0.1, "0.1"},
               {-2.45, "-2.45"},
               {0.30000000000000004, "0.30000000000000004"},
               {1e21, "1000000000000000000000"},
               {123456789012345680.0, "123456789012345680"},
               {-0.0, "0"},
               {9007199254740993.0, "9007199254740992"},
               {1.5e-7, "0.00000015"},
               {100, "100"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Decimal::FromFloat64(c.in).String(), c.want) << c.in;
  }
  // The extreme values are compared as decimals, because their plain text would run to hundreds of
  // digits for the smallest double.
  EXPECT_EQ(Decimal::FromFloat64(5e-324), S("5e-324"));
  EXPECT_EQ(Decimal::FromFloat32(0.1f).String(), "0.1");
  // 16777217 is 2^24 + 1, one more than a float can hold exactly, so the literal is already
  // 16777216.
  EXPECT_EQ(Decimal::FromFloat32(16777217.0f).String(), "16777216");
  EXPECT_EQ(Decimal::FromFloat32(3.4028235e38f), S("3.4028235e38"));
  EXPECT_EQ(Decimal::FromFloat32(-1.1754944e-38f), S("-1.1754944e-38"));
}

// The fast conversion paths agree with the shortest text of the standard
// library on values of every shape.
TEST(Decimal, FromFloatAgreesWithToChars) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> digits(1, 17), exp(-12, 12);
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 3 == 0) {
      v = std::bit_cast<double>(rng());  // any bit pattern
      // Random bits can form infinities and NaNs, which have no decimal value to compare.
      if (!std::isfinite(v)) continue;
    } else {
      // short decimals such as measured values
      std::int64_t m = static_cast<std::int64_t>(rng() % 100000000000000000ULL);
      // Cuts the number to between 1 and 17 digits, so that short values come up as often as long
      // ones.
      m %= static_cast<std::int64_t>(std::pow(10, digits(rng)));
      // The product may be off from the intended decimal by a rounding step. That does no harm,
      // because the expected digits are taken from v itself.
      v = static_cast<double>(m) * std::pow(10.0, exp(rng));
      if (i % 2) v = -v;
    }
    ASSERT_EQ(Decimal::FromFloat64(v), Shortest(v)) << std::hexfloat << v;
    float f = static_cast<float>(v);
    // Doubles beyond the range of a float become infinite here and are left out.
    if (std::isfinite(f)) {
      ASSERT_EQ(Decimal::FromFloat32(f), Shortest(f)) << std::hexfloat << f;
    }
  }
}

// The plain form matches the JSON writer's float text wherever it applies.
TEST(Decimal, AppendPlainFloatMatchesTheJsonWriter) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> exp(-8, 16);
  for (int i = 0; i < 200000; ++i) {
    // Odd rounds take random bits, which are mostly very large or very small. Even rounds build
    // numbers of up to 7 digits with a moderate exponent, so that the plain form is really
    // exercised.
    double v = (i % 2) ? std::bit_cast<double>(rng())
                       : static_cast<double>(static_cast<std::int64_t>(rng() % 10000000)) *
                             std::pow(10.0, exp(rng));
    if (i % 3 == 0) v = -v;
    std::string got, want;
    // A refusal must leave the output untouched, and it is accepted only for values that are not
    // finite, below 1e-6 or at least 1e15 in size. Refusing anything between would fail the test.
    if (!Decimal::AppendPlainFloat(got, v)) {
      EXPECT_TRUE(got.empty());
      double a = std::fabs(v);
      EXPECT_TRUE(!std::isfinite(v) || a < 1e-6 || a >= 1e15) << v;
      continue;
    }
    json::AppendFloat64(want, v);
    ASSERT_EQ(got, want) << std::hexfloat << v;
  }
}

// The text WritePlainShort gives, in a buffer of exactly the room it asks
// for; nullopt when it gives none.
std::optional<std::string> PlainShort(const Decimal& d) {
  std::array<char, Decimal::kPlainShortMax> buf;
  const std::size_t n = d.WritePlainShort(buf.data());
  // Length 0 can stand for "no text" because a number has at least one digit. The length is also
  // needed to build the string, as no terminator is relied on.
  if (n == 0) return std::nullopt;
  return std::string(buf.data(), n);
}

// Text taken from a short decimal is the writer's text of its nearest float.
TEST(Decimal, PlainShortTextMatchesItsFloat) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> exp(-24, 20);
  int used = 0;
  for (int i = 0; i < 200000; ++i) {
    // Dividing by a randomly chosen table entry varies the number of digits, from 18 down to a
    // plain zero.
    auto c =
        static_cast<std::int64_t>(rng() % 1000000000000000000ULL) / detail::kPow10_64[rng() % 19];
    if (i % 2) c = -c;
    Decimal d = Decimal::New(c, exp(rng));
    const std::optional<std::string> got = PlainShort(d);
    if (!got) continue;
    // Refused decimals are skipped, so the loop alone would pass if all were refused. The count
    // checked after it rules that out.
    ++used;
    std::string want;
    json::AppendFloat64(want, d.Float64());
    ASSERT_EQ(*got, want) << d.String();
  }
  EXPECT_GT(used, 10000);
  // Pins the limits from both sides: 0.000001 is taken and 0.00000099 is not, 999999999999999 is
  // taken and 1e15 is not. 0.1234567890123456 lies within the range but has 16 significant digits
  // and is refused. Trailing zeros are dropped, so -26.0800 gives -26.08.
  struct Case {
    const char* in;
    const char* want;  // null: not taken from the decimal
  } cases[] = {
      {"0.000001", "0.000001"},
      {"0.00000099", nullptr},
      {"999999999999999", "999999999999999"},
      {"1e15", nullptr},
      {"123e12", "123000000000000"},
      {"-26.0800", "-26.08"},
      {"1234567890123456", nullptr},
      {"0.1234567890123456", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = PlainShort(S(c.in));
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.in;
    // The text is compared only when one is wanted, since a string must not be compared with a
    // null pointer.
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Covers the ends where a detour through a signed 64-bit value would go wrong: the smallest int64
// has no positive counterpart, and 2^63 and above do not fit.
TEST(Decimal, FromIntegersIsExact) {
  EXPECT_EQ(Decimal::FromInt(std::numeric_limits<std::int64_t>::min()).String(),
            "-9223372036854775808");
  EXPECT_EQ(Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()).String(),
            "18446744073709551615");
  EXPECT_EQ(Decimal::FromUint(9223372036854775808ULL).String(), "9223372036854775808");
}

TEST(Decimal, ExactAddSubMul) {
  // The floats enter as their shortest decimals, 0.1 and 0.2, so the sum is exactly 0.3. Added as
  // doubles they would give 0.30000000000000004.
  EXPECT_EQ((Decimal::FromFloat64(0.1) + Decimal::FromFloat64(0.2)).String(), "0.3");
  // The exact sum has 601 digits, so nothing may be dropped although the operands lie 600 powers
  // of ten apart.
  EXPECT_EQ((S("1e300") + S("1e-300")),
            S("1" + std::string(300, '0') + "." + std::string(299, '0') + "1"));
  EXPECT_EQ((S("1e300") - S("1e300")).String(), "0");
  EXPECT_EQ((S("-1.5") * S("2.5")).String(), "-3.75");
  // Crossing the inline range keeps every digit.
  Decimal big = S("170141183460469231731687303715884105727");  // 2^127 - 1
  // One more than the largest signed 128-bit integer.
  EXPECT_EQ((big + S("1")).String(), "170141183460469231731687303715884105728");
  EXPECT_EQ((big * big - big * big).String(), "0");
  EXPECT_EQ((big * S("10") + S("0.5")).String(), "1701411834604692317316873037158841057270.5");
  // Two 64-bit operands whose product, 2^126, still fits in a signed 128-bit integer.
  EXPECT_EQ((S("-9223372036854775808") * S("-9223372036854775808")).String(),
            "85070591730234615865843651857942052864");
}

TEST(Decimal, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  // The 17th place decides: 5e-17 is half of the last kept place and goes up to 1e-16, while
  // 4.9e-17 goes to 0. The sign does not change the size of the result, so -2/3 and 2/-3 both end
  // in 7.
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"1", "16", "0.0625"},
      {"5e-17", "1", "0.0000000000000001"},  // exactly half of the last place: away from zero
      {"-5e-17", "1", "-0.0000000000000001"},
      {"4.9e-17", "1", "0"},
      {"8", "16", "0.5"},
      {"1e30", "3", "333333333333333333333333333333.3333333333333333"},
      {"1", "3e30", "0"},
      {"260", "200", "1.3"},
      {"123456789012345678901234567890", "7",
       "17636684144620811271604938270"
       ".0000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ((S(c.a) / S(c.b)), S(c.want)) << c.a << "/" << c.b;
  // Dividing by zero gives zero rather than an error, so a caller has to test the divisor if it
  // needs to tell the two apart.
  EXPECT_EQ((S("1") / S("0")).String(), "0");
}

TEST(Decimal, RoundHalfAwayFromZero) {
  // Negative places round to the left of the point: 545 at -2 gives 500, and 550 at -3 gives 1000
  // because it is over half of 1000. More places than the number has add no zeros. The two extreme
  // int values check that a place count which cannot be negated or added to without overflow still
  // works, and the last row carries past the signed 128-bit range.
  struct Case {
    const char* in;
    int places;
    const char* want;
  } cases[] = {
      {"2.45", 1, "2.5"},
      {"-2.45", 1, "-2.5"},
      {"2.449999", 1, "2.4"},
      {"545", -1, "550"},
      {"-545", -1, "-550"},
      {"545", -2, "500"},
      {"550", -3, "1000"},
      {"449", -3, "0"},
      {"1.25", 2, "1.25"},
      {"1.25", 5, "1.25"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"0.49", 0, "0"},
      {"12345", -2147483647 - 1, "0"},
      {"12345", 2147483647, "12345"},
      {"170141183460469231731687303715884105727.5", 0, "170141183460469231731687303715884105728"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(S(c.in).Round(c.places).String(), c.want) << c.in << " @" << c.places;
}

TEST(Decimal, Compare) {
  // Scale does not count, so 1 equals 1.000. The results are checked as exactly -1, 0 or 1, not
  // just by sign.
  EXPECT_EQ(S("1").Cmp(S("1.000")), 0);
  EXPECT_EQ(S("-1").Cmp(S("0")), -1);
  EXPECT_EQ(S("0.1").Cmp(S("0.09999999999999999")), 1);
  EXPECT_EQ(S("-1e300").Cmp(S("-1e299")), -1);
  EXPECT_EQ(S("1e-300").Cmp(S("0")), 1);
  EXPECT_EQ(S("99999999999999999999999999999999999999999").Cmp(S("1e41")), -1);
  EXPECT_EQ(S("1e41").Cmp(S("100000000000000000000000000000000000000000")), 0);
}

TEST(Decimal, ToNearestFloat) {
  // Halfway cases go to the even neighbour, unlike Round: 9007199254740993 goes down to ...992,
  // while 9007199254740995 goes up to ...996. Values too large become infinite and values too
  // small become zero.
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"2.605", 2.605},
      {"0.52125000000000000", 0.52125},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"170141183460469231731687303715884105727000", 1.7014118346046923e41},
      {"123456789012345678901234567890123456789012345678901e-20", 1.2345678901234568e30},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.in).Float64(), c.want) << c.in;
  // Needs signbit because -0.0 == 0.0 holds, so an equality check would not notice a lost sign.
  EXPECT_TRUE(std::signbit(S("-1e-400").Float64()));
}

}  // namespace
}  // namespace hj::convert
