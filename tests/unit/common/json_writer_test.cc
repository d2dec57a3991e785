/*
 * Pins the exact text the JSON writer produces and the rules by which parsed members land in C++
 * variables. Writer tests append to a plain string and compare its bytes; reader tests parse a
 * literal, then call Get and look at both the status and the target.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace hj::json {
namespace {

std::string F64(double v) {
  std::string s;
  AppendFloat64(s, v);
  return s;
}

TEST(JsonWriter, FloatFormsMatchTheConventions) {
  // Plain digits run from 1e-6 to just below 1e21: 1e20 is spelled out with 21 digits, 1e21 turns
  // into "1e+21". 18446744073709551615.0 rounds to 2^64 and prints its shortest round-trip digits,
  // padded with zeros.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {12.5, "12.5"},
      {3.0, "3"},
      {123456789.125, "123456789.125"},
      {-2.5e-10, "-2.5e-10"},
      {18446744073709551615.0, "18446744073709552000"},
      {-123456789012345680.0, "-123456789012345680"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(F64(c.v), c.want) << c.v;
  // Widened to double, 0.1f would print as 0.10000000149011612, so floats need their own append.
  std::string s;
  AppendFloat32(s, 0.1f);
  EXPECT_EQ(s, "0.1");
}

TEST(JsonWriter, NaNAndInfAreNotWritable) {
  std::string out;
  Writer w(out);
  w.Float64(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(w.error().has_value());
  EXPECT_FALSE(Marshal(nlohmann::json(std::numeric_limits<double>::infinity())).ok());
}

TEST(JsonWriter, EscapesHtmlControlAndInvalidUtf8) {
  std::string out;
  // U+2028 is valid UTF-8 yet still escaped; the lone byte 0xff becomes the replacement character.
  AppendString(out, "<a>&\"\\\n\t\x01 中文 \xff \xe2\x80\xa8");
  EXPECT_EQ(out, "\"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\t\\u0001 中文 \\ufffd \\u2028\"");
}

TEST(JsonWriter, RecordsKeepOrderMapsSortKeys) {
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("z")
      .Int(-1)
      .Key("a")
      .BeginArray()
      .Uint(18446744073709551615ull)
      .Bool(true)
      .Null()
      .EndArray();
  w.Key("m").Value(nlohmann::json::parse(R"({"b":1,"a":{"d":"x","c":[]}})")).EndObject();
  EXPECT_EQ(out,
            R"({"z":-1,"a":[18446744073709551615,true,null],"m":{"a":{"c":[],"d":"x"},"b":1}})");
}

TEST(JsonRead, CaseInsensitiveMembersExactWinsAndTypeErrors) {
  auto j = Parse(R"({"Port":1,"port":2,"NAME":"x","n":1.5,"s":"10212"})").value();
  int port = 0;
  ASSERT_TRUE(Get(j, "port", port).ok());
  EXPECT_EQ(port, 2);
  std::string name;
  ASSERT_TRUE(Get(j, "name", name).ok());
  EXPECT_EQ(name, "x");
  int n = 0;
  // A fraction is refused rather than cut to 1.
  EXPECT_FALSE(Get(j, "n", n).ok());
  int s = 0;
  auto st = Get(j, "s", s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("cannot unmarshal string"), std::string::npos);
  std::optional<double> missing;
  // An absent member is no error for an optional, which stays empty.
  ASSERT_TRUE(Get(j, "absent", missing).ok());
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(Parse("{bad").ok());
}

}  // namespace
}  // namespace hj::json

namespace hj::json {
namespace {
TEST(JsonRead, MapOfAnyValueDecodes) {
  auto j = Parse(R"({"params":{"a":1,"b":[true,null]}})").value();
  std::map<std::string, nlohmann::json> params;
  ASSERT_TRUE(Get(j, "params", params).ok());
  EXPECT_EQ(params.at("a"), 1);
  EXPECT_EQ(params.at("b").size(), 2u);
}
}  // namespace
}  // namespace hj::json
