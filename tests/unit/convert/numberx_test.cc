/*
 * Pins down how a dynamically typed value becomes a float, an integer, a boolean or a string, and
 * how a field type name chooses between these conversions. Tables of inputs and wanted results
 * cover the accepted values, and failures are compared by their whole message, so a change of
 * wording breaks a test. Booleans come back as the integers 1 and 0. The entry point that takes a
 * type name follows one reference before it converts, while the float getter called directly
 * refuses a reference.
 */
#include "runtime/convert/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace hj::numberx {
namespace {

// NaN is unequal to itself, so this constant serves as input and is not compared with a result.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Adds one level of reference around a shared copy of the value; calling it twice gives a
// reference to a reference.
Any Ref(Any v) {
  return Any::Ref(std::make_shared<const Any>(std::move(v)));
}
Any Other() {
  return Any::Other(std::make_shared<const nlohmann::json>(nlohmann::json::object()));
}

TEST(FieldType, StringNamesKnownTypes) {
  EXPECT_EQ(FieldTypeInteger.String(), "integer");
  EXPECT_EQ(FieldTypeFloat.String(), "float");
  EXPECT_EQ(FieldTypeBoolean.String(), "boolean");
  EXPECT_EQ(FieldTypeString.String(), "string");
  // Names are matched with their case, so "Float" is not taken for "float".
  EXPECT_EQ(FieldType("Float").String(), "UNKNOWN");
  EXPECT_EQ(FieldType("").String(), "UNKNOWN");
}

// The largest uint64 has no exact double and rounds up to 2^64. A float is widened as it is, so
// 0.1f gives the float's value and not the double 0.1. The text 0x1p-2 means 1 * 2^-2 = 0.25, and
// 1e-400 underflows to 0 without an error.
TEST(GetFloat, EveryKind) {
  struct Case {
    Any in;
    double want;
  } cases[] = {
      {Any(std::int8_t{-8}), -8},
      {Any::Int(-3), -3},
      {Any(std::uint64_t{18446744073709551615ULL}), 18446744073709551616.0},
      {Any::Uint(7), 7},
      {Any(0.1f), static_cast<double>(0.1f)},
      {Any(2.5), 2.5},
      {Any(true), 1},
      {Any(false), 0},
      {Any("1e3"), 1000},
      {Any("+.5"), 0.5},
      {Any("-Inf"), -kInf},
      {Any("infinity"), kInf},
      {Any("0x1p-2"), 0.25},
      {Any("1e-400"), 0},
  };
  for (const auto& c : cases) {
    auto r = GetFloat(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Checked outside the table because EXPECT_EQ would fail on NaN even when the result is right.
  EXPECT_TRUE(std::isnan(*GetFloat(Any("NaN"))));
}

// Text is not trimmed, so " 1" fails. Hexadecimal text needs its p exponent: 0x10 is refused here
// although 0x1p-2 is accepted above. Overflow is an error, unlike underflow.
TEST(GetFloat, Failures) {
  struct Case {
    Any in;
    const char* want;
  } cases[] = {
      {Any("abc"), "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {Any(""), "转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
      {Any(" 1"), "转换值  1 到 float 错误,strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {Any("--1"), "转换值 --1 到 float 错误,strconv.ParseFloat: parsing \"--1\": invalid syntax"},
      {Any("1e400"),
       "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {Any("0x10"),
       "转换值 0x10 到 float 错误,strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {Any::Bytes("\x01"), "不能转浮点数,数据类型未知或错误"},
      {Ref(Any(1.0)), "不能转浮点数,数据类型未知或错误"},  // references are not followed here
      {Any(), "不能转浮点数,数据类型未知或错误"},
      {Other(), "不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    auto r = GetFloat(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Floats lose their fraction toward zero, so -2.9 gives -2. NaN and 1e300 do not fail: both give
// the smallest int64.
TEST(GetInt, EveryKindAndFailures) {
  struct Case {
    Any in;
    std::int64_t want;
  } cases[] = {
      {Any(std::uint64_t{18446744073709551615ULL}), -1},  // wraps
      {Any(std::int16_t{-300}), -300},
      {Any(-2.9), -2},
      {Any(2.9f), 2},
      {Any(true), 1},
      {Any("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {Any("+42"), 42},
      {Any(kNaN), std::numeric_limits<std::int64_t>::min()},
      {Any(1e300), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto r = GetInt(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A float of 1.5 would be cut to 1, but text has to be a whole integer already.
  EXPECT_EQ(GetInt(Any("1.5")).error().message(),
            "转换值 1.5 到 integer 错误,strconv.ParseInt: parsing \"1.5\": invalid syntax");
  // This is one more than the largest int64, so the digits are valid and only the range is at
  // fault.
  EXPECT_EQ(GetInt(Any("9223372036854775808")).error().message(),
            "转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing "
            "\"9223372036854775808\": value out of range");
  EXPECT_EQ(GetInt(Any::Bytes("x")).error().message(), "不能转整型,数据类型未知或错误");
}

// A number is true unless it equals zero, so NaN gives 1 and -0.0 gives 0. Text other than "true"
// and "false" is read as a float first, which is why "0.0" gives 0 and "yes" fails with a float
// parsing message.
TEST(GetBool, EveryKindAndFailures) {
  struct Case {
    Any in;
    std::int64_t want;
  } cases[] = {
      {Any("true"), 1}, {Any("false"), 0}, {Any("1"), 1},  {Any("0.0"), 0},
      {Any("NaN"), 1},  {Any(kNaN), 1},    {Any(0.0f), 0}, {Any(std::uint8_t{2}), 1},
      {Any::Int(0), 0}, {Any(false), 0},   {Any(-0.0), 0},
  };
  for (const auto& c : cases) {
    auto r = GetBool(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(
      GetBool(Any("yes")).error().message(),
      "转换值 yes 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"yes\": invalid syntax");
  EXPECT_EQ(GetBool(Any("TRUE")).error().message(),
            "转换值 TRUE 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"TRUE\": invalid "
            "syntax");
  EXPECT_EQ(GetBool(Any()).error().message(), "不能转布尔类型,数据类型未知或错误");
}

// Floats are written in plain decimal, so 1e21 becomes 22 digits without an exponent. 0.1f prints
// as 0.1 and not as the longer digits of its widened double.
TEST(GetString, EveryKindAndFailures) {
  struct Case {
    Any in;
    const char* want;
  } cases[] = {
      {Any("x"), "x"},
      {Any(std::int64_t{-12}), "-12"},
      {Any(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Any(0.1f), "0.1"},
      {Any(0.1), "0.1"},
      {Any(1e21), "1000000000000000000000"},
      {Any(1e-7), "0.0000001"},
      {Any(kNaN), "NaN"},
      {Any(-kInf), "-Inf"},
      {Any(true), "1"},
      {Any(false), "0"},
  };
  for (const auto& c : cases) {
    auto r = GetString(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(GetString(Any::Bytes("x")).error().message(), "不能转字符串,数据类型未知或错误");
}

// With an empty type name text stays text, so "12" is not parsed, while numbers and booleans
// become Float64.
TEST(GetValueByType, UntypedAndTyped) {
  auto f = GetValueByType("", Any("12"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->kind(), Any::Kind::String);
  EXPECT_EQ(f->str(), "12");
  auto b = GetValueByType("", Any(false));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->kind(), Any::Kind::Float64);
  EXPECT_EQ(b->f64(), 0.0);
  auto r = GetValueByType("", Ref(Any(3.5)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->f64(), 3.5);
  auto u = GetValueByType("", Any(std::uint32_t{7}));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->f64(), 7.0);
  const char* kKinds =
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
      "float64, string, bool";
  // One reference is followed and no more: a null reference, a reference to a reference and a
  // reference to bytes end in the same message as a plain unsupported value.
  for (const Any& bad : {Any::Bytes("\x01"), Other(), Any(), Any::Ref(nullptr), Ref(Ref(Any(1.0))),
                         Ref(Any::Bytes("a"))}) {
    auto e = GetValueByType("", bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), kKinds);
  }
  auto i = GetValueByType("integer", Ref(Any("42")));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->i(), 42);
  // The boolean result is read with i(), as it is stored as an integer.
  auto bb = GetValueByType("boolean", Any("1"));
  ASSERT_TRUE(bb.ok());
  EXPECT_EQ(bb->i(), 1);
  auto s = GetValueByType("string", Any(2.5));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->str(), "2.5");
  auto ff = GetValueByType("float", Any(std::int8_t{3}));
  ASSERT_TRUE(ff.ok());
  EXPECT_EQ(ff->f64(), 3.0);
  EXPECT_EQ(GetValueByType("float", Any("x")).error().message(),
            "转换值 x 到 float 错误,strconv.ParseFloat: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace hj::numberx
