/*
 * Table-driven tests for how Value turns a raw reading into a tag's value and how Range decides
 * which value to publish and which raw value to hand back beside it. Small builders fill in the
 * tags, ranges and conditions, and raw readings enter as text through S so that they are exact
 * decimals. The Range tests pass their rows to Check, which makes the call and compares four
 * result fields. Their tables follow the method and the kind of limits, because the same action
 * can end differently on another path, above all when a previous or fixed value is absent.
 */
#include "runtime/convert/convert.h"

#include <gtest/gtest.h>

#include <optional>

namespace hj::convert {
namespace {

using std::nullopt;
using OptD = std::optional<double>;

// Precondition: s is valid decimal text, because the optional is dereferenced without a test. Text
// keeps a reading such as 2.45 exact, which the half-way rounding cases depend on.
Decimal S(const char* s) {
  return *Decimal::FromString(s);
}

// Takes the raw bounds first, then the engineering bounds, so a row reads as "raw 4..20 maps to
// 0..100".
Tag Scaled(OptD minRaw, OptD maxRaw, OptD minValue, OptD maxValue) {
  Tag t;
  // TagValue is filled by position with the engineering bounds first, the reverse of this
  // function's parameters. All four have the same type, so a swapped pair would still compile and
  // quietly change the scaling.
  t.TagValue = TagValue{minValue, maxValue, minRaw, maxRaw};
  return t;
}

// Pins the order of the steps: scale or clamp, then round to Fixed, then multiply by Mod. A tag
// that leaves a setting unset skips that step.
TEST(Value, ScalingRoundingAndMultiplier) {
  struct Case {
    const char* name;
    Tag tag;
    const char* raw;
    const char* want;
  };
  Tag fixed1;
  fixed1.Fixed = 1;
  Tag fixedMinus1;
  fixedMinus1.Fixed = -1;
  // Shows that Mod comes after rounding: 1.25 is already at two places, and times 0.5 gives 0.625.
  // Rounding last would give 0.63 instead.
  Tag fixed2Mod;
  fixed2Mod.Fixed = 2;
  fixed2Mod.Mod = 0.5;
  // 12.345 scales to (12.345 - 4) / 16 * 100 = 52.15625, which two places turn into 52.16.
  // Rounding the raw reading first would give a different result.
  Tag scaledFixed = Scaled(4, 20, 0, 100);
  scaledFixed.Fixed = 2;
  Tag mod3 = Scaled(0, 3, 0, 1);
  // With four bounds and distinct raw ones the mapping is linear and does not clamp: raw 2 gives
  // (2 - 4) / 16 * 100 = -12.5, and raw 24 gives 125. If a bound is missing, or the raw bounds are
  // equal and the divisor would be zero, the raw bounds that are present only clamp the reading,
  // so 30 against a maximum of 20 gives 20 and not a scaled value.
  Case cases[] = {
      {"maps linearly", Scaled(4, 20, 0, 100), "12", "50"},
      {"maps the unclamped value", Scaled(4, 20, 0, 100), "2", "-12.5"},
      {"above the raw range", Scaled(4, 20, 0, 100), "24", "125"},
      {"only minRaw clamps", Scaled(4, nullopt, nullopt, nullopt), "2", "4"},
      {"only maxRaw clamps", Scaled(nullopt, 20, 0, 100), "30", "20"},
      {"both raw bounds, no engineering bounds: clamp", Scaled(4, 20, nullopt, 100), "30", "20"},
      {"equal raw bounds clamp to that value", Scaled(5, 5, 0, 100), "7", "5"},
      {"equal raw bounds clamp from below", Scaled(5, 5, 0, 100), "1", "5"},
      {"empty TagValue changes nothing", Scaled(nullopt, nullopt, nullopt, nullopt), "7.25",
       "7.25"},
      {"division keeps 16 places", Scaled(0, 3, 0, 1), "1", "0.3333333333333333"},
      {"fixed 1 rounds half up", fixed1, "2.45", "2.5"},
      {"fixed 1 rounds negative half away from zero", fixed1, "-2.45", "-2.5"},
      {"fixed -1 rounds to tens", fixedMinus1, "545", "550"},
      {"multiplier after rounding keeps its decimals", fixed2Mod, "1.25", "0.625"},
      {"scaling then fixed", scaledFixed, "12.345", "52.16"},
  };
  // Compares decimals by value, so the wanted text need not have the same number of places as the
  // result. The case name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(Value(c.tag, S(c.raw)), S(c.want)) << c.name;
}

// The arguments go into RangeCondition by position, so their order must follow its fields. A
// "range" condition uses min and max, "greater" and "less" use value, and the unused ones stay
// nullopt.
RangeCondition Cond(const char* mode, const char* cond, OptD min, OptD max, OptD value,
                    bool def = false, const char* type = "") {
  return RangeCondition{mode, cond, min, max, value, def, type};
}

// Leaves MinValue and MaxValue unset, which sends the call to the conditions. The type is written
// hj::Range because the plain name Range in this namespace is the function under test.
hj::Range R(const char* method, std::vector<RangeCondition> conds, const char* active,
            OptD fixedValue = nullopt, const char* invalidAction = "") {
  hj::Range r;
  r.Method = method;
  r.Conditions = std::move(conds);
  r.Active = active;
  r.FixedValue = fixedValue;
  r.InvalidAction = invalidAction;
  return r;
}

// Sets both plain bounds and adds a condition, greater than 1000, that the readings in these tests
// fail. If the conditions were consulted, a reading of 50 would be discarded, so its being
// published shows that the bounds alone decide.
hj::Range Plain(double lo, double hi, const char* active, OptD fixedValue = nullopt) {
  hj::Range r = R("valid", {Cond("number", "greater", nullopt, nullopt, 1000)}, active, fixedValue);
  r.MinValue = lo;
  r.MaxValue = hi;
  return r;
}

// One call of Range and its expected result.
struct RangeCase {
  const char* name;
  std::optional<hj::Range> range;
  // Previous value as decimal text. nullopt means there is none, which is not the same as a
  // previous value of 0: the rate cases tell the two apart.
  std::optional<const char*> pre;
  const char* raw;
  // nullopt means that nothing is published.
  OptD newValue;
  // Set only where the invalid reading itself is to be handed back, as with the "save" action.
  OptD rawValue;
  // Type of the matching condition of an "invalid" range, and empty in the other rows.
  const char* invalidType;
  bool isSave;
};

// The expectations are non-fatal, so one wrong row shows its other mismatches too and the rest of
// the table still runs.
void Check(const RangeCase& c) {
  std::optional<Decimal> pre;
  if (c.pre) pre = S(*c.pre);
  RangeResult r = Range(c.range, pre, S(c.raw));
  EXPECT_EQ(r.newValue, c.newValue) << c.name;
  EXPECT_EQ(r.rawValue, c.rawValue) << c.name;
  EXPECT_EQ(r.invalidType, c.invalidType) << c.name;
  EXPECT_EQ(r.isSave, c.isSave) << c.name;
}

TEST(Range, NoRangeAndUnknownMethodPublishUnrecorded) {
  // The method name is matched by exact case. "VALID" is not "valid", so the reading 1 is
  // published although it fails the condition and the action is discard. Both rows expect isSave
  // to be false, unlike the tables below.
  for (const auto& c : std::vector<RangeCase>{
           {"no range", nullopt, nullopt, "1.5", 1.5, nullopt, "", false},
           {"other method",
            R("VALID", {Cond("number", "greater", nullopt, nullopt, 100)}, "discard"), nullopt, "1",
            1.0, nullopt, "", false},
       })
    Check(c);
}

TEST(Range, PlainBounds) {
  // Both bounds belong to the range, and boundary moves a reading to the nearer one: 120 becomes
  // 100 and -5 becomes 0. Here "fixed" without a fixed value and an unknown action publish the
  // reading, while "latest" without a previous value publishes nothing. The condition path below
  // does the opposite in these three situations.
  for (const auto& c : std::vector<RangeCase>{
           // The conditions of a range with both plain bounds are never consulted.
           {"inside, conditions ignored", Plain(0, 100, "discard"), nullopt, "50", 50.0, nullopt,
            "", true},
           {"bounds included", Plain(0, 100, "discard"), nullopt, "100", 100.0, nullopt, "", true},
           {"boundary above", Plain(0, 100, "boundary"), nullopt, "120", 100.0, nullopt, "", true},
           {"boundary below", Plain(0, 100, "boundary"), nullopt, "-5", 0.0, nullopt, "", true},
           {"fixed without fixedValue publishes the value", Plain(0, 100, "fixed"), nullopt, "120",
            120.0, nullopt, "", true},
           {"fixed", Plain(0, 100, "fixed", 7), nullopt, "120", 7.0, nullopt, "", true},
           {"latest with previous", Plain(0, 100, "latest"), "42", "120", 42.0, nullopt, "", true},
           {"latest without previous", Plain(0, 100, "latest"), nullopt, "120", nullopt, nullopt,
            "", true},
           {"discard", Plain(0, 100, "discard"), nullopt, "120", nullopt, nullopt, "", true},
           {"other active publishes the value", Plain(0, 100, "keep"), nullopt, "120", 120.0,
            nullopt, "", true},
           {"never saves the invalid value",
            [] {
              // A reading outside plain bounds is not handed back as rawValue even when the
              // invalid action is "save".
              auto r = Plain(0, 100, "discard");
              r.InvalidAction = "save";
              return r;
            }(),
            nullopt, "120", nullopt, nullopt, "", true},
       })
    Check(c);
}

// In a "valid" range a reading is good when at least one condition matches, or when there are no
// conditions. Otherwise the active action picks the value to publish.
TEST(Range, ValidConditions) {
  // A reading of -1 fails this condition, so the row's outcome depends only on the actions.
  auto greater0 = [](const char* active, const char* action = "") {
    return R("valid", {Cond("number", "greater", nullopt, nullopt, 0)}, active, nullopt, action);
  };
  // Compares the change from the previous value: from 1 to 5 is 4, which is less than 10 and
  // matches. Without a previous value the condition is skipped and so cannot make the reading
  // valid.
  auto delta = [](const char* active) {
    return R("valid", {Cond("delta", "less", nullopt, nullopt, 10)}, active);
  };
  // Rate is the change in percent of the previous value: from 200 to 210 is 5, within -10..10. A
  // previous value of 0 would be the divisor, so the condition is skipped. Range conditions
  // include their ends, as 20 in 10..20 shows, and one with a missing bound does not match. The
  // action "Save" differs from "save" in case and hands nothing back.
  for (const auto& c : std::vector<RangeCase>{
           {"no conditions", R("valid", {}, "discard"), nullopt, "5", 5.0, nullopt, "", true},
           {"match publishes", greater0("discard"), nullopt, "5", 5.0, nullopt, "", true},
           {"no match, discard", greater0("discard"), nullopt, "-1", nullopt, nullopt, "", true},
           {"no match, discard, save", greater0("discard", "save"), nullopt, "-1", nullopt, -1.0,
            "", true},
           {"other invalidAction does not save", greater0("discard", "Save"), nullopt, "-1",
            nullopt, nullopt, "", true},
           {"fixed without value", greater0("fixed"), nullopt, "-1", nullopt, nullopt, "", true},
           {"fixed", R("valid", {Cond("number", "greater", nullopt, nullopt, 0)}, "fixed", 3.5),
            nullopt, "-1", 3.5, nullopt, "", true},
           {"latest", greater0("latest"), "7", "-1", 7.0, nullopt, "", true},
           {"other active", greater0("whatever"), nullopt, "-1", nullopt, nullopt, "", true},
           {"delta skipped without previous: invalid, latest gives the value", delta("latest"),
            nullopt, "5", 5.0, nullopt, "", true},
           {"delta skipped without previous: discard", delta("discard"), nullopt, "5", nullopt,
            nullopt, "", true},
           {"delta with previous", delta("discard"), "1", "5", 5.0, nullopt, "", true},
           {"rate skipped with previous 0",
            R("valid", {Cond("rate", "less", nullopt, nullopt, 1000)}, "discard"), "0", "5",
            nullopt, nullopt, "", true},
           {"rate matched", R("valid", {Cond("rate", "range", -10, 10, nullopt)}, "discard"), "200",
            "210", 210.0, nullopt, "", true},
           {"any of the conditions",
            R("valid",
              {Cond("number", "less", nullopt, nullopt, 0),
               Cond("number", "range", 10, 20, nullopt),
               Cond("bogus", "greater", nullopt, nullopt, -1e9)},
              "discard"),
            nullopt, "20", 20.0, nullopt, "", true},
           {"missing bound never matches",
            R("valid", {Cond("number", "range", 0, nullopt, nullopt)}, "discard"), nullopt, "5",
            nullopt, nullopt, "", true},
       })
    Check(c);
}

// With the boundary action the replacement value comes from the default condition, turned back
// from a delta or rate into an absolute value where needed.
TEST(Range, BoundaryOfTheDefaultCondition) {
  auto B = [](RangeCondition d, std::vector<RangeCondition> more = {}) {
    // Marks the main condition as default, so the rows need not pass the flag.
    d.DefaultCondition = true;
    // Puts the main condition first. The last-one-wins row needs this order: its second default,
    // 0..50, must come later for 120 to become 50 and not 100.
    more.insert(more.begin(), d);
    return R("valid", std::move(more), "boundary");
  };
  // Delta limits are added to the previous value: 10 with -1..1 gives 11 or 9. Rate limits are
  // percentages of it: 200 with 10 gives 220, and 0.3 with -50 gives 0.15. When the previous value
  // is absent for a delta, or 0 for a rate, the reading itself is published. A missing limit, an
  // unknown mode or no default condition publishes nothing.
  for (const auto& c : std::vector<RangeCase>{
           {"number range above", B(Cond("number", "range", 0, 100, nullopt)), nullopt, "120",
            100.0, nullopt, "", true},
           {"number range below", B(Cond("number", "range", 0, 100, nullopt)), nullopt, "-3", 0.0,
            nullopt, "", true},
           {"number greater gives the threshold", B(Cond("number", "greater", nullopt, nullopt, 5)),
            nullopt, "1", 5.0, nullopt, "", true},
           {"number less without value", B(Cond("number", "less", nullopt, nullopt, nullopt)),
            nullopt, "1", nullopt, nullopt, "", true},
           {"number range missing bound", B(Cond("number", "range", 0, nullopt, nullopt)), nullopt,
            "1", nullopt, nullopt, "", true},
           {"delta without previous gives the value", B(Cond("delta", "range", -1, 1, nullopt)),
            nullopt, "9", 9.0, nullopt, "", true},
           {"delta range above", B(Cond("delta", "range", -1, 1, nullopt)), "10", "15", 11.0,
            nullopt, "", true},
           {"delta range below", B(Cond("delta", "range", -1, 1, nullopt)), "10", "5", 9.0, nullopt,
            "", true},
           {"delta greater", B(Cond("delta", "greater", nullopt, nullopt, 2)), "10", "11", 12.0,
            nullopt, "", true},
           {"delta other condition", B(Cond("delta", "equal", nullopt, nullopt, 2)), "10", "11",
            nullopt, nullopt, "", true},
           {"rate range above", B(Cond("rate", "range", -10, 10, nullopt)), "200", "260", 220.0,
            nullopt, "", true},
           {"rate range below", B(Cond("rate", "range", -10, 10, nullopt)), "200", "100", 180.0,
            nullopt, "", true},
           {"rate previous 0 gives the value", B(Cond("rate", "range", -10, 10, nullopt)), "0",
            "100", 100.0, nullopt, "", true},
           {"rate less", B(Cond("rate", "less", nullopt, nullopt, -50)), "0.3", "1", 0.15, nullopt,
            "", true},
           {"other mode", B(Cond("level", "range", 0, 1, nullopt)), nullopt, "5", nullopt, nullopt,
            "", true},
           {"the last default condition wins",
            B(Cond("number", "range", 0, 100, nullopt),
              {Cond("number", "range", 0, 50, nullopt, true)}),
            nullopt, "120", 50.0, nullopt, "", true},
           {"no default condition",
            R("valid", {Cond("number", "range", 0, 100, nullopt)}, "boundary"), nullopt, "120",
            nullopt, nullopt, "", true},
       })
    Check(c);
}

// Here a match makes the reading bad, the reverse of "valid". A skipped delta condition therefore
// leaves the reading good and published.
TEST(Range, InvalidConditions) {
  // The low condition is the default one, yet boundary still publishes nothing here. The "save"
  // action makes rawValue carry the reading, but only when a condition matched: 50 matches neither
  // and leaves it empty.
  auto HighLow = [](const char* active, OptD fixedValue = nullopt) {
    return R("invalid",
             {Cond("number", "greater", nullopt, nullopt, 100, false, "high"),
              Cond("number", "less", nullopt, nullopt, 0, true, "low")},
             active, fixedValue, "save");
  };
  for (const auto& c : std::vector<RangeCase>{
           {"no conditions", R("invalid", {}, "discard"), nullopt, "5", 5.0, nullopt, "", true},
           {"no match is valid", HighLow("discard"), nullopt, "50", 50.0, nullopt, "", true},
           {"first match names the type", HighLow("discard"), nullopt, "150", nullopt, 150.0,
            "high", true},
           {"second condition", HighLow("discard"), nullopt, "-1", nullopt, -1.0, "low", true},
           {"boundary publishes nothing", HighLow("boundary"), nullopt, "150", nullopt, 150.0,
            "high", true},
           {"fixed", HighLow("fixed", 100), nullopt, "150", 100.0, 150.0, "high", true},
           {"latest", HighLow("latest"), "99", "150", 99.0, 150.0, "high", true},
           {"latest without previous", HighLow("latest"), nullopt, "150", 150.0, 150.0, "high",
            true},
           {"delta without previous is skipped",
            R("invalid", {Cond("delta", "greater", nullopt, nullopt, 1, false, "jump")}, "discard"),
            nullopt, "150", 150.0, nullopt, "", true},
       })
    Check(c);
}

}  // namespace
}  // namespace hj::convert
