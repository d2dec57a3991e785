/*
 * Checks what Application::WritePoints publishes, refuses, logs and remembers, and when message
 * ids are wanted. A test builds a Point with P and F, writes it, and reads the result back from
 * mq_, sink_ or CacheValue(). Many payloads are compared as whole strings, so a change in key
 * order, number format or escaping shows up here. Metrics are compared with their values before
 * the call, because they are not reset between tests.
 */
#include <cmath>
#include <limits>

#include "app_test_util.h"
#include "runtime/metrics/metrics.h"
#include "runtime/outbox/spool.h"
#include "support/temp_dir.h"

namespace hj::app::test {
namespace {

using std::nullopt;

// The default time is 1 because WritePoints replaces 0 with the current time, which no literal
// payload could match. CID and FieldTypes stay unset and appear as "cid":"" and "fieldTypes":null.
Point P(std::string table, std::string id, std::vector<Field> fields, std::int64_t time = 1) {
  Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.Fields = std::move(fields);
  p.UnixTime = time;
  return p;
}

// A field of `id` whose range rule finds values above 100 invalid ("high"),
// keeps them beside the point ("save") and publishes nothing for them.
Field InvalidAbove100(std::string id, double v) {
  Field f = F(std::move(id), Any(v));
  f.Tag.Range = Range{};
  f.Tag.Range->Method = "invalid";
  // The two nullopt are the bounds that a "range" condition uses, 100.0 is the limit for
  // "greater", and the last value is InvalidType, published as the __invalid__type entry.
  f.Tag.Range->Conditions = {
      RangeCondition{"number", "greater", nullopt, nullopt, 100.0, false, "high"}};
  f.Tag.Range->Active = "discard";
  f.Tag.Range->InvalidAction = "save";
  return f;
}

// A point's message id is worth computing only where it goes: to a transport
// that carries it, or into a spool that keeps it for a later run.
TEST_F(AppTest, WantsMessageIdsWhereTheyAreCarriedOrKept) {
  using outbox::Outbox;
  // Differs from RecordingMQ in this answer only, so the last check below depends on the transport
  // alone.
  struct IdCarryingMQ : RecordingMQ {
    bool CarriesMessageIds() const override { return true; }
  };
  EXPECT_FALSE(app_->WantsMessageIds());  // no outbox: published at once, without one
  app_->SetOutbox(
      std::make_shared<Outbox>(outbox::Options{}, nullptr, std::vector<outbox::Record>{}));
  EXPECT_FALSE(app_->WantsMessageIds());  // memory only, a transport without the field

  hj::test::TempDir dir;
  std::vector<outbox::Record> replay;
  auto spool = outbox::Spool::Open(dir.path().string(), 0, replay);
  ASSERT_TRUE(spool.ok()) << spool.error().message();
  // The transport is still the one without the field; the spool is what changes the answer to
  // true.
  app_->SetOutbox(std::make_shared<Outbox>(outbox::Options{}, std::move(spool).value(),
                                           std::vector<outbox::Record>{}));
  EXPECT_TRUE(app_->WantsMessageIds());

  // A second Application, since the transport is given at construction. Its outbox has no spool.
  Application carrying(std::make_shared<IdCarryingMQ>(), nullptr, index_);
  carrying.SetOutbox(
      std::make_shared<Outbox>(outbox::Options{}, nullptr, std::vector<outbox::Record>{}));
  EXPECT_TRUE(carrying.WantsMessageIds());
}

TEST_F(AppTest, WritePoints_PublishesEveryKindByteForByte) {
  // Keys come out in byte order: " s " starts with 0x20 and is first, then "A", then the
  // lower-case names, and the UTF-8 name is last. Large integers have the precision of a double:
  // 9007199254740993 is 2^53 + 1 and is written as 9007199254740992.
  Point p = P("t1", "d1",
              {
                  F("z", Any(std::int32_t{-5})),
                  F("big", Any(std::uint64_t{18446744073709551615ULL})),
                  F("tiny", Any(1e-7)),
                  F("huge", Any(1e21)),
                  F("negz", Any(-0.0)),
                  F("refz", Ref(Any(-0.0))),
                  F("hex", Any::Bytes(std::string("\x01\xAB", 2))),
                  F("flag", Any(true)),
                  F("txt", Any("a<b&c>")),
                  F("f32", Any(0.1f)),
                  F("A", Any(std::uint8_t{7})),
                  F("k<", Any(1)),
                  F("u63", Any(std::uint64_t{9007199254740993ULL})),
                  F(" s ", Any(std::int64_t{2})),  // used untrimmed
                  F("中文", Any("温度\xff\n")),
              },
              1700000000123);
  // Sorted as well: "a<" is written before "b".
  p.FieldTypes = {{"b", "float"}, {"a<", "integer"}};
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  auto m = Only();
  EXPECT_EQ(m.topic, (mq::TopicParts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(m.payload,
            R"({"id":"d1","cid":"","source":"device","fields":{" s ":2,"A":7,)"
            R"("big":18446744073709552000,"f32":0.1,"flag":1,"hex":"hex__01ab","huge":1e+21,)"
            R"("k\u003c":1,"negz":0,"refz":-0,"tiny":1e-7,"txt":"a\u003cb\u0026c\u003e",)"
            R"("u63":9007199254740992,"z":-5,"中文":"温度\ufffd\n"},"time":1700000000123,)"
            R"("fieldTypes":{"a\u003c":"integer","b":"float"}})");
}

TEST_F(AppTest, WritePoints_ConvertsThroughTheTagAndTellsNoFieldTypesFromEmpty) {
  Field f = F("x", Any(12.345));
  // Worked through: 12.345 on the scale 4 to 20 is 52.15625 on 0 to 100, rounded to two decimals
  // 52.16, and times 0.5 it is the expected 26.08.
  f.Tag.TagValue = TagValue{0.0, 100.0, 4.0, 20.0};
  f.Tag.Fixed = 2;
  f.Tag.Mod = 0.5;
  Field text = F("s", Any("12"));
  text.Tag = f.Tag;  // text is never scaled
  text.Tag.ID = "s";
  Point p = P("t1", "d1", {f, text});
  p.CID = "c&1";
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  EXPECT_EQ(Only().payload,
            R"({"id":"d1","cid":"c\u00261","source":"device","fields":{"s":"12","x":26.08},)"
            R"("time":1,"fieldTypes":null})");
  // An empty map is a map: {} (station points carry one), not null.
  p.FieldTypes.emplace();
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  // Only() expects a single publication, and this is the second.
  auto all = mq_->Messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.back().payload,
            R"({"id":"d1","cid":"c\u00261","source":"device","fields":{"s":"12","x":26.08},)"
            R"("time":1,"fieldTypes":{}})");
}

TEST_F(AppTest, WritePoints_ResolvesTheTableOrRefuses) {
  // d3 is in two tables, so an empty table id cannot be resolved for it. d2 is listed twice but in
  // one table, which is still unambiguous.
  index_->Refill({{"t1", {"d1", "d2", "d2"}}, {"t2", {"d3"}}, {"t3", {"d3"}}});
  struct Case {
    const char* name;
    Point p;
    const char* err;  // null: published
  } cases[] = {
      {"one table", P("", "d1", {F("a", Any(1.0))}), nullptr},
      {"listed twice in one table", P("", "d2", {F("a", Any(1.0))}), nullptr},
      {"two tables", P("", "d3", {F("a", Any(1.0))}), "传入表id为空且在配置中找到多个表id"},
      {"unknown device", P("", "d9", {F("a", Any(1.0))}), "传入表id为空且未在配置中找到"},
      {"empty table and device", P("", "", {F("a", Any(1.0))}), "传入表id为空且未在配置中找到"},
      {"empty device", P("t1", "", {F("a", Any(1.0))}), "设备id为空"},
      {"no fields", P("t1", "d1", {}), "采集数据有空值"},
      {"table given, device unknown", P("t7", "d9", {F("a", Any(1.0))}), nullptr},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted ones before it have raised the count.
    std::size_t before = mq_->Count();
    Status st = app_->WritePoints(Context(), c.p);
    if (c.err) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      EXPECT_EQ(mq_->Count(), before) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name;
      ASSERT_EQ(mq_->Count(), before + 1) << c.name;
    }
  }
  // The three accepted cases in their order. t7 is not in the index: a table id given with the
  // point is used as it is.
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].topic, (mq::TopicParts{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(msgs[1].topic, (mq::TopicParts{"data", "p1", "t1", "d2"}));
  EXPECT_EQ(msgs[2].topic, (mq::TopicParts{"data", "p1", "t7", "d9"}));
}

TEST_F(AppTest, WritePoints_LogsAndSkipsBadFields) {
  config::SetGroupID("g1");
  Point p = P("t1", "d1",
              {
                  F("a", Any()),
                  F("  \t", Any(1.0)),
                  F("\xE3\x80\x80 \xC2\xA0", Any(1.0)),  // full-width and no-break spaces
                  F("n", Any(std::numeric_limits<double>::quiet_NaN())),
                  F("i", Any(std::numeric_limits<float>::infinity())),
                  F("r", Any::Ref(nullptr)),
                  F("o", Any::Other(std::make_shared<const nlohmann::json>(nlohmann::json{1}))),
              });
  // Each field is dropped for a reason of its own. With none left the whole point is refused, and
  // nothing reaches the queue.
  Status st = app_->WritePoints(Context(), p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "数据点为空值");
  EXPECT_EQ(mq_->Count(), 0u);

  // A missing value is only a warning; the other bad fields are logged as errors.
  auto absent = sink_->Find("WARN", "存数据点: 设备表=t1,设备=d1. 设备数据点值为空");
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0].value("table", ""), "t1");
  EXPECT_EQ(absent[0].value("group", ""), "g1");
  // Two records: an id of ASCII blanks and one of Unicode spaces both count as empty.
  EXPECT_EQ(sink_->Find("ERROR", "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空").size(), 2u);
  EXPECT_EQ(sink_->Find("ERROR", "存数据点: 设备表=t1,设备=d1,数据点=n,值=NaN. 设备数据点值不合法")
                .size(),
            1u);
  EXPECT_EQ(sink_->Find("ERROR", "存数据点: 设备表=t1,设备=d1,数据点=i,值=+Inf. 设备数据点值不合法")
                .size(),
            1u);
  // A null reference and a JSON array are not treated as missing values; they fail in the
  // conversion, whose detail lists the accepted types.
  for (const char* id : {"r", "o"}) {
    auto conv = sink_->Find("ERROR", std::string("存数据点: 设备表=t1,设备=d1,数据点=") + id +
                                         ". 设备数据点转类型失败");
    ASSERT_EQ(conv.size(), 1u) << id;
    EXPECT_EQ(conv[0].value("detail", ""),
              "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, "
              "float32, float64, string, bool");
  }
}

TEST_F(AppTest, WritePoints_InvalidValueSavedBesideNothing) {
  Field f = InvalidAbove100("x", 150.0);
  // Copied with its rule. The empty InvalidType leaves out y__invalid__type, while the value
  // itself is still saved.
  Field noType = f;
  noType.Tag.ID = "y";
  noType.Tag.Range->Conditions[0].InvalidType = "";
  // No field is valid here, yet the saved entries are enough for the point to be published.
  ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1", {f, noType})).ok());
  EXPECT_EQ(Only().payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"x__invalid":150,)"
            R"("x__invalid__type":"high","y__invalid":150},"time":1,"fieldTypes":null})");
  // Nothing was published for x, but the rule recorded nothing either.
  EXPECT_FALSE(app_->CacheValue().Load("t1", "d1", "x"));
}

TEST_F(AppTest, WritePoints_RemembersPublishedValuesPerTableDeviceAndTag) {
  // Outside 0 to 100, "latest" puts the previous value of the same table, device and tag in place
  // of the new one.
  Field latest = F("x", Any(50.0));
  latest.Tag.Range = Range{};
  latest.Tag.Range->MinValue = 0;
  latest.Tag.Range->MaxValue = 100;
  latest.Tag.Range->Active = "latest";
  // A step of -5 to 5 from the previous value is valid; "boundary" cuts a larger one down to the
  // bound.
  Field delta = F("y", Any(10.0));
  delta.Tag.Range = Range{};
  delta.Tag.Range->Method = "valid";
  delta.Tag.Range->Conditions = {RangeCondition{"delta", "range", -5.0, 5.0, nullopt, true, ""}};
  delta.Tag.Range->Active = "boundary";

  // Changes only the values, so that every call runs under the same two rules.
  auto send = [&](const char* device, double x, double y) {
    latest.Value = Any(x);
    delta.Value = Any(y);
    return app_->WritePoints(Context(), P("t1", device, {latest, delta}));
  };
  ASSERT_TRUE(send("d1", 50, 10).ok());   // no previous value: both published as they are
  ASSERT_TRUE(send("d1", 120, 30).ok());  // out of bounds: latest 50; delta 20: 10 + 5
  ASSERT_TRUE(send("d2", 120, 30).ok());  // another device has no previous value
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_NE(msgs[0].payload.find(R"("fields":{"x":50,"y":10})"), std::string::npos);
  EXPECT_NE(msgs[1].payload.find(R"("fields":{"x":50,"y":15})"), std::string::npos);
  // For d2 there is no x at all: 120 is out of bounds and no earlier value can replace it. y has
  // nothing to be compared with and passes.
  EXPECT_NE(msgs[2].payload.find(R"("fields":{"y":30})"), std::string::npos);
  EXPECT_EQ(app_->CacheValue().Load("t1", "d1", "x"), 50.0);
  // What was published is remembered, not the 30 that came in. That is why 16 passes below: it is
  // a step of 1 from 15, but would be one of -14 from 30.
  EXPECT_EQ(app_->CacheValue().Load("t1", "d1", "y"), 15.0);

  // A failed publication keeps what was recorded.
  mq_->FailWith(Error("broker down"));
  EXPECT_FALSE(send("d1", 60, 16).ok());
  EXPECT_EQ(app_->CacheValue().Load("t1", "d1", "x"), 60.0);
  EXPECT_EQ(app_->CacheValue().Load("t1", "d1", "y"), 16.0);
}

TEST_F(AppTest, WritePoints_LaterFieldOverwritesEntriesOfTheSameTag) {
  Field invalid = InvalidAbove100("x", 150.0);
  // Fields take effect in list order: x = 5 replaces x = 1, and the ordinary field x__invalid = 7
  // replaces the 150 saved by the rule. The rule's type entry has no later rival and stays.
  ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1",
                                             {F("x", Any(1.0)), invalid, F("x", Any(5.0)),
                                              F("x__invalid", Any(7.0)), F("x_", Any(1.0))}))
                  .ok());
  EXPECT_NE(
      Only().payload.find(R"("fields":{"x":5,"x_":1,"x__invalid":7,"x__invalid__type":"high"})"),
      std::string::npos)
      << Only().payload;
}

// Fields that arrive in key order (as configured tags usually do) are written
// without sorting; the message is the one their reverse order gives.
TEST_F(AppTest, WritePoints_FieldsInKeyOrderGiveWhatTheSortGives) {
  Field invalid = InvalidAbove100("x", 150.0);
  Field untyped = invalid;
  untyped.Tag.ID = "w";
  untyped.Tag.Range->Conditions[0].InvalidType.clear();
  // Rounding comes before Mod: 12.345 becomes 12.35, and times 1.5 that is 18.525. The other order
  // would give 18.52.
  Field scaled = F("s", Any(12.345));
  scaled.Tag.Fixed = 2;
  scaled.Tag.Mod = 1.5;
  // The cases mix plain numbers, text, a key that needs escaping, and rules that add one or two
  // entries under longer keys, all in ascending key order.
  const std::vector<std::vector<Field>> cases = {
      {F("a", Any(1.5)), F("b", Any(std::int64_t{-2})), scaled, untyped},
      {F("a", Any(1.5)), F("t", Any(1e-7))},
      {F("a", Any(1)), F("b", Any("text")), F("c", Any(2))},
      {F("a<", Any(1)), F("b", Any(2))},
      {F("a", Any(1)), invalid, F("y", Any(2))},
      {F("big", Any(std::uint64_t{18446744073709551615ULL})), F("f32", Any(0.1f))},
      {F("v00", Any(21.5)), F("v01", Any(0.0)), F("v02", Any(-0.0)), F("v10", Any(1e21))},
      {F("v00", Any(21.5)), F("v01", Any(0.0)), F("v02", Any(-0.0)), F("v10", Any(1e14))},
  };
  for (const auto& fields : cases) {
    std::vector<Field> reversed(fields.rbegin(), fields.rend());
    ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1", fields)).ok());
    ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1", reversed)).ok());
    auto all = mq_->Messages();
    ASSERT_GE(all.size(), 2u);
    // The queue keeps the messages of all cases; the last two belong to this one.
    EXPECT_EQ(all[all.size() - 2].payload, all.back().payload);
  }
  // Case i, counted from 0, left its messages at 2i and 2i + 1. So 8 is the case with the typed
  // invalid value, 12 the one with 1e21 and 14 the one with 1e14.
  auto all = mq_->Messages();
  EXPECT_EQ(all[0].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":1.5,"b":-2,"s":18.525,)"
            R"("w__invalid":150},"time":1,"fieldTypes":null})");
  EXPECT_EQ(all[8].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"a":1,)"
            R"("x__invalid":150,"x__invalid__type":"high","y":2},"time":1,"fieldTypes":null})");
  EXPECT_EQ(all[12].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"v00":21.5,"v01":0,"v02":0,)"
            R"("v10":1e+21},"time":1,"fieldTypes":null})");
  // 1e14 is written out in digits, whereas 1e21 above takes an exponent.
  EXPECT_EQ(all[14].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"v00":21.5,"v01":0,"v02":0,)"
            R"("v10":100000000000000},"time":1,"fieldTypes":null})");
}

TEST_F(AppTest, WritePoints_TimeZeroIsNowOtherTimesAreCopied) {
  // The time is taken somewhere inside the call, so it can only be checked to lie between two
  // readings of the same clock.
  std::int64_t before = NowMs();
  ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1", {F("a", Any(1.0))}, 0)).ok());
  std::int64_t after = NowMs();
  ASSERT_TRUE(app_->WritePoints(Context(), P("t1", "d1", {F("a", Any(1.0))}, -5)).ok());
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  auto t = nlohmann::json::parse(msgs[0].payload)["time"].get<std::int64_t>();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // Only 0 stands for now; a negative time is passed on unchanged.
  EXPECT_EQ(nlohmann::json::parse(msgs[1].payload)["time"].get<std::int64_t>(), -5);
}

TEST_F(AppTest, WritePoints_DebugLineOnlyWhenDebugIsEnabled) {
  Point p = P("t1", "d1", {F("a", Any(1.0))});
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  for (const auto& r : sink_->Records()) EXPECT_NE(r.value("level", ""), "DEBUG");

  // Also replaces the sink, so the search below sees the second write alone.
  InstallLogger(log::DebugLevel);
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  // The record's message contains the published payload in full. The quotes are plain here because
  // the record has already been parsed.
  auto recs = sink_->Find("DEBUG",
                          "存数据点: 设备表=t1,设备=d1,数据={\"id\":\"d1\",\"cid\":\"\",\"source\":"
                          "\"device\",\"fields\":{\"a\":1},\"time\":1,\"fieldTypes\":null}. "
                          "保存数据成功");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("table", ""), "t1");
}

// Points refused before publication count as publication failures too.
TEST_F(AppTest, WritePoints_CountsEveryRefusedPoint) {
  struct Case {
    Point point;
    std::string_view error;
  } cases[] = {
      {P("t1", "d1", {F("n", Any(std::numeric_limits<double>::quiet_NaN()))}), "数据点为空值"},
      {P("t1", "d1", {F("i", Any(-std::numeric_limits<double>::infinity()))}), "数据点为空值"},
      {P("t1", "", {F("a", Any(1.0))}), "设备id为空"},
      {P("t1", "d1", {}), "采集数据有空值"},
  };
  auto& m = metrics::M();
  for (const auto& c : cases) {
    // Read again for each case, so every refusal has to add exactly one.
    auto failed = m.publishFailures.Get();
    Status st = app_->WritePoints(Context(), c.point);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m.publishFailures.Get(), failed + 1) << c.error;
  }
  EXPECT_EQ(mq_->Count(), 0u);
}

TEST_F(AppTest, WritePoints_ReturnsThePublicationErrorAndCountsIt) {
  auto& m = metrics::M();
  auto published = m.pointsPublished.Get(), failed = m.publishFailures.Get();
  auto observed = m.publishLatency.Get().count;
  Point p = P("t1", "d1", {F("a", Any(1.0))});
  // One success and then one failure, so each counter below must grow by one.
  ASSERT_TRUE(app_->WritePoints(Context(), p).ok());
  Error down("broker down");
  mq_->FailWith(down);
  auto start = Clock::now();
  Status st = app_->WritePoints(Context(), p);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().SameAs(down));
  EXPECT_EQ(m.pointsPublished.Get(), published + 1);
  EXPECT_EQ(m.publishFailures.Get(), failed + 1);
  // The latency is observed for the failed publication as well, hence two.
  EXPECT_EQ(m.publishLatency.Get().count, observed + 2);
  // The publication ran under a deadline of mq.timeout, not under the caller's context.
  auto msgs = mq_->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The second message is the failed one, which RecordingMQ keeps too. The caller's Context() was
  // given no deadline, so this one was set by WritePoints.
  ASSERT_TRUE(msgs[1].deadline);
  // The deadline is set after start was read, so it should be no earlier than start + 60 s; the
  // bound leaves one second of slack.
  EXPECT_GE(*msgs[1].deadline, start + std::chrono::seconds(59));
  EXPECT_LE(*msgs[1].deadline, Clock::now() + std::chrono::seconds(60));
  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  mq_->FailWith(nullopt);
  // A caller's context that is already cancelled does not stop the publication.
  EXPECT_TRUE(app_->WritePoints(cancelled, p).ok());
}

}  // namespace
}  // namespace hj::app::test
