/*
 * Checks reading JSON in two stages: Parse turns text into a Value, then Get, Member and ToPlain
 * take data out of it. Parse keeps repeated names and numbers too large for a double, so choosing
 * among members and refusing such numbers is left to the read. Syntax and depth errors therefore
 * have to come from Parse, range and type errors from the later calls.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hj::json {
namespace {

// Documents that parse, with the compact dump of the result (members in
// document order, a name given twice kept twice).
TEST(JsonParse, TakesWhatRecordDecodingTakes) {
  // In the number row, 18446744073709551615 is the largest unsigned 64-bit value and stays an
  // integer; one more turns into a double. 1e-400 is too small for a double and becomes 0.0
  // without an error, and -0 loses its sign.
  const struct {
    std::string text, dump;
  } cases[] = {
      // Escapes; lone surrogates stand for U+FFFD, a pair for its character.
      {R"("\"\\\/\b\f\n\r\t\u00e9")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\u00e9\""},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
      {R"("\ud83d")", "\"\uFFFD\""},
      {R"("a\ude00b")", "\"a\uFFFDb\""},
      {R"("\ude00\ud83d")", "\"\uFFFD\uFFFD\""},
      {R"("\ud83d\u0041")", "\"\uFFFDA\""},
      {R"("\ud83d\ud83d\ude00")", "\"\uFFFD\U0001F600\""},
      // Bytes that are not well-formed UTF-8: one U+FFFD per byte.
      {"\"a\xff\x62\"", "\"a\uFFFDb\""},  // \x62: b
      {"\"\xC0\xA0\"", "\"\uFFFD\uFFFD\""},
      {"\"\xE4\xB8\"", "\"\uFFFD\uFFFD\""},
      {"\"\xED\xA0\x80\"", "\"\uFFFD\uFFFD\uFFFD\""},
      {"\"中文\"", "\"中文\""},
      // Members in document order, duplicates and case variants kept.
      {R"( {"b":1, "a":2, "b":3, "B":4} )", R"({"b":1,"a":2,"b":3,"B":4})"},
      {R"([1,-1,-0,1.5,18446744073709551615,18446744073709551616,1e-400,true,false,null,{},[]])",
       "[1,-1,0,1.5,18446744073709551615,1.8446744073709552e+19,0.0,true,false,null,{},[]]"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    // The strict handler throws on malformed UTF-8, so a dump that succeeds also shows that each
    // bad byte was replaced during parsing.
    EXPECT_EQ(r->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict), c.dump)
        << c.text;
  }
}

// A double ends near 1.8e308, so even 1E+309 is too big. Parse must accept it and keep its
// spelling, since the error on reading quotes the text as written.
TEST(JsonParse, NumbersBeyondDoubleRangeFailOnlyWhenRead) {
  for (const std::string& text :
       std::vector<std::string>{"1e400", "-1e400", "1E+309", "1" + std::string(400, '0')}) {
    std::string doc = R"({"x":)" + text + R"(,"y":[)" + text + "]}";
    auto r = Parse(doc);
    ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message();
    const Value& x = r->at("x");
    EXPECT_TRUE(IsBigNumber(x)) << text;
    double d = 0;
    auto st = Get(*r, "x", d);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("json: cannot unmarshal number ") + text +
                                        " into field x of type float64");
    std::int64_t i = 0;
    EXPECT_FALSE(Get(*r, "x", i).ok());
    std::string s;
    EXPECT_FALSE(Get(*r, "x", s).ok());
    nlohmann::json any;
    // The number sits inside an array here, so the conversion has to look into nested values as
    // well.
    EXPECT_FALSE(Get(*r, "y", any).ok());
    EXPECT_FALSE(ToPlain(*r).ok());
    bool unread = false;
    // A name that is absent is no error, even though the same document holds numbers that cannot
    // be read.
    EXPECT_TRUE(Get(*r, "z", unread).ok());
  }
}

// Offsets count bytes from 0: in {"a" 1} the brace, the three bytes of "a" and the space take 0 to
// 4, so the 1 is at 5. Input that merely stops early gets the end-of-input message without an
// offset. In 01 the 0 is already a whole number, which makes the 1 a trailing character.
TEST(JsonParse, SyntaxErrorsNameTheByteAndOffset) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "json: unexpected end of input"},
      {"  ", "json: unexpected end of input"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"{}{}", "json: invalid character '{' after top-level value at offset 2"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"nul", "json: unexpected end of input"},
      {"nuLL", "json: invalid character 'L' in literal at offset 2"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
      {R"({a:1})",
       "json: invalid character 'a' looking for beginning of object key string at offset 1"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {R"("\x")", "json: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")",
       "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {R"("abc)", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"-", "json: unexpected end of input"},
      {"+1", "json: invalid character '+' looking for beginning of value at offset 0"},
      {"1e+", "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Arrays nested kMaxDepth deep still parse; the object around them adds one level and tips it
// over, so objects and arrays share one count.
TEST(JsonParse, NestingIsBounded) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  auto r = Parse(R"({"x":)" + nested(kMaxDepth) + "}");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(r.error().message().rfind("json: nesting deeper than 1000 levels", 0), 0u);
}

// Of several members for one name: exact names win over case variants; the
// applicable ones are applied in document order.
TEST(JsonRead, MembersAppliedInDocumentOrder) {
  const struct {
    const char* text;
    int want;  // -1: the read fails
  } cases[] = {
      {R"({"port":1,"port":2})", 2},
      {R"({"port":1,"port":null})", 1},
      {R"({"port":"x","port":2})", -1},
      {R"({"port":1,"port":"x"})", -1},
      {R"({"Port":1,"PORT":2})", 2},
      {R"({"PORT":2,"Port":1})", 1},
      {R"({"PORT":1,"port":2,"Port":3})", 2},
      {R"({"port":2,"PORT":"x"})", 2},  // a case variant loses to the exact name
      {R"({"PORT":"x","Port":2})", -1},
  };
  // Each member that applies is read in turn, so "x" followed by 2 fails although the last value
  // is good. A null leaves the target alone: 1 then null stays 1. With an exact port present, PORT
  // and Port are not read at all, so their bad values do no harm.
  for (const auto& c : cases) {
    auto j = Parse(c.text);
    ASSERT_TRUE(j.ok()) << c.text;
    int port = 0;
    auto st = Get(*j, "port", port);
    if (c.want < 0) {
      EXPECT_FALSE(st.ok()) << c.text;
    } else {
      ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().message();
      EXPECT_EQ(port, c.want) << c.text;
      // Member returns the last member that applies, which may be the null that Get passed over;
      // only a non-null one can be compared with the number read.
      const Value* last = Member(*j, "port");
      ASSERT_NE(last, nullptr);
      if (!last->is_null()) {
        EXPECT_EQ(last->get<int>(), c.want) << c.text;
      }
    }
  }
  // A map takes the last of a name; ToPlain likewise.
  auto j = Parse(R"({"m":{"a":1,"b":2,"a":3}})").value();
  std::map<std::string, int> m;
  ASSERT_TRUE(Get(j, "m", m).ok());
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(ToPlain(j).value().dump(), R"({"m":{"a":3,"b":2}})");
}

}  // namespace
}  // namespace hj::json
