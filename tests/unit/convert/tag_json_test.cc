/*
 * Covers reading a tag record from JSON and writing it out again. Text is parsed first and
 * DecodeTag then fills a Tag from the parsed value, nested records included. A null and a missing
 * member both leave an optional field empty, and writing turns an empty optional into null.
 * WriteTagMembers emits members without the braces, so its caller has to open and close the object
 * around it.
 */
#include "runtime/convert/tag_json.h"

#include <gtest/gtest.h>

#include "common/json_read.h"

namespace hj::convert {
namespace {

// The text has to be valid JSON, because the parse result is dereferenced below. EXPECT is used
// since gtest's ASSERT macros do not work in a function that returns a value.
Tag MustDecode(std::string_view text) {
  auto j = json::Parse(text);
  EXPECT_TRUE(j.ok());
  Tag t;
  auto st = DecodeTag(*j, t);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return t;
}

// The extra "unknown" member has no field to go to and must not make decoding fail.
TEST(DecodeTag, ReadsEveryMemberWithNestedRecords) {
  Tag t = MustDecode(R"({"id":"a01","name":"COD","tagValue":{"minValue":0,"maxValue":100,
    "minRaw":4,"maxRaw":20},"fixed":2,"mod":0.5,"range":{"method":"valid","minValue":1,
    "conditions":[{"mode":"number","condition":"range","minValue":0,"maxValue":10,
    "value":3,"defaultCondition":true,"invalidType":"high"},null],"active":"boundary",
    "fixedValue":7.5,"invalidAction":"save"},"unknown":[1,2]})");
  EXPECT_EQ(t.ID, "a01");
  EXPECT_EQ(t.Name, "COD");
  ASSERT_TRUE(t.TagValue);
  EXPECT_EQ(t.TagValue->MinValue, 0);
  EXPECT_EQ(t.TagValue->MaxValue, 100);
  EXPECT_EQ(t.TagValue->MinRaw, 4);
  EXPECT_EQ(t.TagValue->MaxRaw, 20);
  EXPECT_EQ(t.Fixed, 2);
  EXPECT_EQ(t.Mod, 0.5);
  ASSERT_TRUE(t.Range);
  EXPECT_EQ(t.Range->Method, "valid");
  EXPECT_EQ(t.Range->MinValue, 1);
  EXPECT_FALSE(t.Range->MaxValue);
  ASSERT_EQ(t.Range->Conditions.size(), 2u);
  const auto& c = t.Range->Conditions[0];
  EXPECT_EQ(c.Mode, "number");
  EXPECT_EQ(c.Condition, "range");
  EXPECT_EQ(c.MinValue, 0);
  EXPECT_EQ(c.MaxValue, 10);
  EXPECT_EQ(c.Value, 3);
  EXPECT_TRUE(c.DefaultCondition);
  EXPECT_EQ(c.InvalidType, "high");
  EXPECT_EQ(t.Range->Conditions[1].Mode, "");  // a null element is a zero record
  EXPECT_EQ(t.Range->Active, "boundary");
  EXPECT_EQ(t.Range->FixedValue, 7.5);
  EXPECT_EQ(t.Range->InvalidAction, "save");
}

TEST(DecodeTag, NullAndMissingLeaveAbsent) {
  Tag t = MustDecode(R"({"id":"x","tagValue":null,"fixed":null,"range":null})");
  EXPECT_EQ(t.ID, "x");
  EXPECT_FALSE(t.TagValue);
  EXPECT_FALSE(t.Fixed);
  EXPECT_FALSE(t.Mod);
  EXPECT_FALSE(t.Range);
}

TEST(DecodeTag, MemberNamesIgnoreCaseButExactMatchWins) {
  Tag t = MustDecode(R"({"ID":"upper","Id":"mixed","FIXED":3,"TagValue":{"MINRAW":1}})");
  EXPECT_EQ(t.ID, "mixed");  // no exact match: the last case-insensitive one
  EXPECT_EQ(t.Fixed, 3);
  ASSERT_TRUE(t.TagValue);
  EXPECT_EQ(t.TagValue->MinRaw, 1);
  // Here the exact "id" wins although "Id" comes after it, so position matters only among the
  // inexact matches.
  Tag u = MustDecode(R"({"ID":"upper","id":"exact","Id":"mixed"})");
  EXPECT_EQ(u.ID, "exact");
}

// Values are not converted between JSON types: the text "2" is no number and 1 is no boolean. For
// "fixed" a fraction fails, and so does 3000000000, which is above the 32-bit maximum of
// 2147483647.
TEST(DecodeTag, WrongJsonTypeFails) {
  for (const char* text :
       {R"({"id":1})", R"({"fixed":"2"})", R"({"fixed":2.5})", R"({"fixed":3000000000})",
        R"({"mod":"x"})", R"({"range":{"conditions":{}}})", R"({"range":{"conditions":[1]}})",
        R"({"range":{"conditions":[{"defaultCondition":1}]}})", R"({"tagValue":[]})", R"("tag")"}) {
    auto j = json::Parse(text);
    ASSERT_TRUE(j.ok()) << text;
    Tag t;
    EXPECT_FALSE(DecodeTag(*j, t).ok()) << text;
  }
}

TEST(WriteTagMembers, WritesDeclarationOrderWithNullForAbsent) {
  std::string out;
  json::Writer w(out);
  Tag t;
  t.ID = "a<1>";
  w.BeginObject();
  WriteTagMembers(w, t);
  w.EndObject();
  EXPECT_EQ(
      out,
      R"({"id":"a\u003c1\u003e","name":"","tagValue":null,"fixed":null,"mod":null,"range":null})");

  out.clear();
  json::Writer w2(out);
  t.ID = "t";
  // Whole doubles are written without a fraction, so 100.0 becomes 100, while very small and very
  // large ones keep an exponent: 1e-7 here and 1e+21 for the value below.
  t.TagValue = TagValue{0.0, 100.0, std::nullopt, 1e-7};
  t.Fixed = -1;
  t.Mod = 1e21;
  t.Range = Range{};
  t.Range->Method = "valid";
  // The values go in by position, so the empty one is minValue, 2.5 is maxValue and 3.0 is value.
  // Reordering the struct's fields would change what this line means.
  t.Range->Conditions.push_back({"rate", "greater", std::nullopt, 2.5, 3.0, true, "hi"});
  w2.BeginObject();
  WriteTagMembers(w2, t);
  w2.EndObject();
  EXPECT_EQ(out,
            R"({"id":"t","name":"","tagValue":{"minValue":0,"maxValue":100,"minRaw":null,)"
            R"("maxRaw":1e-7},"fixed":-1,"mod":1e+21,"range":{"method":"valid","minValue":null,)"
            R"("maxValue":null,"conditions":[{"mode":"rate","condition":"greater",)"
            R"("minValue":null,"maxValue":2.5,"value":3,"defaultCondition":true,)"
            R"("invalidType":"hi"}],"active":"","fixedValue":null,"invalidAction":""}})");
}

}  // namespace
}  // namespace hj::convert
