/*
 * Checks how a driver's JSON configuration becomes the settings its devices use.
 * DecodeDriverInstance turns the text into a DriverInstance or an error, and mergeConfig then
 * folds a table's defaults into its devices. The last tests cover TrimSpace and EqualShort, the
 * string helpers. Small builders make the tags and devices for the merge tests, and Ids turns a
 * tag list into strings so that order and origin compare in one step. The tests build their own
 * input and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "station/model/driver_instance.h"
#include "station/model/merge_config.h"
#include "station/model/strings.h"

namespace hj::station {
namespace {

// The names are spelled in several ways (NAME, PORT, FieldType, cn) and one member belongs to no
// record, so the expectations also show that matching ignores case and that an unknown member is
// skipped, not an error.
TEST(DecodeDriverInstance, ReadsEveryLevelWithCaseInsensitiveNames) {
  auto r = DecodeDriverInstance(R"({
    "id": "inst1", "NAME": "n", "groupId": "g1", "runMode": "r", "driverType": "t",
    "unknown": {"x": 1},
    "device": {"settings": {"PORT": 10300, "bufferSize": 8192}},
    "tables": [{
      "id": "tbl1",
      "device": {
        "tags": [{"id": "T1", "name": "烟尘", "cn": "up2011", "pollutantCode": "a34013",
                  "FieldType": "Rtd", "fixed": 2, "mod": 1.5, "tagValue": {"minValue": 0}}],
        "commands": [{"id": "c1", "name": "n", "ops": [{"value": "x"}], "params": {"a": [1, "b"]}}],
        "settings": {"useServerTime": "serverTime"}
      },
      "devices": [{"id": "D1", "name": "dev", "device": {
        "settings": {"customID": " MN1 ", "useServerTime": "useTableCfg",
                     "useServerTimeFromTable": "x"}}}]
    }]
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const DriverInstance& d = r.value();
  EXPECT_EQ(d.ID, "inst1");
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.GroupId, "g1");
  EXPECT_EQ(d.Config.Settings.Port, 10300);
  EXPECT_EQ(d.Config.Settings.BufferSize, 8192);
  // The size checks are assertions because the lines after them index the vector; going on with an
  // empty one would be undefined.
  ASSERT_EQ(d.Tables.size(), 1u);
  const Table& t = d.Tables[0];
  EXPECT_EQ(t.Id, "tbl1");
  EXPECT_EQ(t.Config.Settings.UseServerTime, "serverTime");
  ASSERT_EQ(t.Config.Tags.size(), 1u);
  const Tag& tag = t.Config.Tags[0];
  EXPECT_EQ(tag.ID, "T1");
  EXPECT_EQ(tag.Name, "烟尘");
  EXPECT_EQ(tag.CN, "up2011");
  EXPECT_EQ(tag.PollutantCode, "a34013");
  EXPECT_EQ(tag.FieldType, "Rtd");
  EXPECT_EQ(tag.Fixed, 2);
  EXPECT_EQ(tag.Mod, 1.5);
  // TagValue is optional, so its presence is settled before the next line reads through it. A
  // document without tagValue would leave it empty, which differs from a minimum of 0.
  ASSERT_TRUE(tag.TagValue.has_value());
  EXPECT_EQ(tag.TagValue->MinValue, 0.0);
  ASSERT_EQ(t.Config.Commands.size(), 1u);
  EXPECT_EQ(t.Config.Commands[0].Ops.at(0).Value, "x");
  // Params keep their values as JSON, so an array mixing a number and a text comes through whole.
  EXPECT_EQ(t.Config.Commands[0].Params.at("a"), nlohmann::json::parse(R"([1,"b"])"));
  ASSERT_EQ(t.Devices.size(), 1u);
  // Decoding keeps the blanks around the MN. Trimming belongs to mergeConfig, as
  // CustomIdTrimmedOrDeviceId shows.
  EXPECT_EQ(t.Devices[0].Config.Settings.CustomId, " MN1 ");
  EXPECT_EQ(t.Devices[0].Config.Settings.UseServerTime, "useTableCfg");
  EXPECT_EQ(t.Devices[0].Config.Settings.UseServerTimeFromTable, "x");
}

TEST(DecodeDriverInstance, ExactNameWinsOverOtherCase) {
  auto r = DecodeDriverInstance(R"({"device": {"settings": {"PORT": 1, "port": 2, "Port": 3}}})");
  ASSERT_TRUE(r.ok());
  // The exact name stands between two variants: a rule of "last wins" would give 3 and "first
  // wins" would give 1.
  EXPECT_EQ(r->Config.Settings.Port, 2);
}

// A null counts as a missing member at each level tried here: the whole document, a record, a
// list, an element of a list and a plain text field.
TEST(DecodeDriverInstance, NullAndMissingLeaveZeroValues) {
  for (const char* text : {"{}", "null", R"({"device": null, "tables": null, "id": null})",
                           R"({"tables": [null, {"id": null, "devices": [null]}]})"}) {
    auto r = DecodeDriverInstance(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r->Config.Settings.Port, 0) << text;
    EXPECT_EQ(r->GroupId, "") << text;
  }
  auto r = DecodeDriverInstance(R"({"tables": [null, {"devices": [null]}]})");
  ASSERT_TRUE(r.ok());
  // A null element still takes its place in the list: [null, {...}] gives two tables, the first
  // with default values, and "devices": [null] gives one default device. Positions therefore match
  // those in the document.
  ASSERT_EQ(r->Tables.size(), 2u);
  EXPECT_EQ(r->Tables[1].Devices.size(), 1u);
}

// One value of the wrong type fails the decode, however deep it lies. Nothing is converted:
// "10212" is not taken as a number, nor is 10212.5 cut to an integer. Text that is not JSON, or
// whose top level is an array, fails the same way.
TEST(DecodeDriverInstance, WrongTypeFailsTheWholeDecode) {
  for (const char* text : {
           R"({"device": {"settings": {"port": "10212"}}})",
           R"({"device": {"settings": {"port": 10212.5}}})",
           R"({"device": {"settings": {"bufferSize": true}}})",
           R"({"groupId": 5})",
           R"({"tables": {}})",
           R"({"tables": [{"devices": [{"device": {"settings": {"customID": 7}}}]}]})",
           R"({"tables": [{"device": {"tags": [{"CN": 2011}]}}]})",
           R"({"tables": [{"device": {"tags": [{"fixed": "2"}]}}]})",
           R"({"tables": [{"device": {"commands": [{"params": []}]}}]})",
           R"([])",
           R"(not json)",
       }) {
    auto r = DecodeDriverInstance(text);
    EXPECT_FALSE(r.ok()) << text;
  }
}

// Documents the platform can send, and what they decode to: the record, or
// the error text.
TEST(DecodeDriverInstance, DocumentsToRecordsOrErrors) {
  // The builders start from a default DriverInstance and set just what the document names, so
  // comparing with one also expects the remaining fields to be untouched.
  auto port = [](std::int64_t p, std::int64_t buffer = 0) {
    DriverInstance d;
    d.Config.Settings.Port = p;
    d.Config.Settings.BufferSize = buffer;
    return d;
  };
  auto named = [](std::string name) {
    DriverInstance d;
    d.Name = std::move(name);
    return d;
  };
  auto tables = [](std::vector<std::string> ids) {
    DriverInstance d;
    for (auto& id : ids) d.Tables.push_back(Table{std::move(id), {}, {}});
    return d;
  };
  // The wanted device name is U+FFFD, the replacement character, because half of a surrogate pair
  // has no character of its own.
  DriverInstance device = tables({"t"});
  device.Tables[0].Devices.push_back(Device{"D1", "\uFFFD", {}, "", ""});
  // This tag has nothing but its ID: the document's unit of -1e400 must be passed over without
  // failing the decode or leaving a trace in the record.
  DriverInstance tag = tables({"t"});
  tag.Tables[0].Config.Tags.push_back(Tag{});
  tag.Tables[0].Config.Tags[0].ID = "T";
  // In params a null is a value and is stored under its name, while a null for a plain field such
  // as port leaves the earlier value alone. The repeated "a" ends as [2], replacing the 1 read
  // first.
  DriverInstance params = tables({""});
  params.Tables[0].Config.Commands.push_back(
      Command{"", "", {}, {{"a", nlohmann::json::array({2})}, {"b", nullptr}}});

  // When error is set, want is not looked at, so those cases leave it as {}.
  const struct {
    std::string text;
    DriverInstance want;
    std::string error;  // not empty: the decode fails with this text
  } cases[] = {
      {"null", {}, ""},
      // A lone surrogate escape (a cut-off emoji) and bytes that are not UTF-8.
      {R"({"name":"\ud83d"})", named("\uFFFD"), ""},
      {R"({"tables":[{"id":"t","devices":[{"id":"D1","name":"\ud83d"}]}]})", device, ""},
      {"{\"name\":\"a\xff\x62\"}", named("a\uFFFDb"), ""},  // \x62: b
      // Numbers beyond the double range: fine where nothing reads them.
      {R"({"x":1e400,"device":{"settings":{"port":10300}}})", port(10300), ""},
      {R"({"tables":[{"id":"t","device":{"tags":[{"id":"T","unit":-1e400}]}}]})", tag, ""},
      {R"({"device":{"settings":{"port":1e400}}})",
       {},
       "json: cannot unmarshal number 1e400 into field port of type int"},
      {R"({"tables":[{"device":{"commands":[{"params":{"a":1e400}}]}}]})",
       {},
       "json: cannot unmarshal number 1e400 into field params of type float64"},
      // A member given twice: applied in order, the last wins, a wrong type fails.
      {R"({"device":{"settings":{"port":10300,"port":10301}}})", port(10301), ""},
      {R"({"device":{"settings":{"port":10300,"port":null}}})", port(10300), ""},
      {R"({"device":{"settings":{"port":"x","port":10300}}})",
       {},
       "json: cannot unmarshal string into field port of type int"},
      {R"({"device":{"settings":{"port":1}},"device":{"settings":{"bufferSize":5}}})", port(1, 5),
       ""},
      {R"({"tables":[{"id":"a"},{"id":"b"}],"tables":[{"id":"c"}]})", tables({"c"}), ""},
      {R"({"tables":[{"device":{"commands":[{"params":{"a":1,"b":null,"a":[2]}}]}}]})", params, ""},
      // Case variants: the exact name wins, else the last in document order.
      {R"({"device":{"settings":{"Port":1,"PORT":2}}})", port(2), ""},
      {R"({"device":{"settings":{"PORT":2,"Port":1}}})", port(1), ""},
      {R"({"device":{"settings":{"PORT":1,"port":2,"Port":3}}})", port(2), ""},
      {R"({"TABLES":[{"id":"a"}],"Tables":[{"id":"b"}]})", tables({"b"}), ""},
      // The other rules stay.
      {R"({"device":{"settings":{"port":"10212"}}})",
       {},
       "json: cannot unmarshal string into field port of type int"},
      {"{} x", {}, "json: invalid character 'x' after top-level value at offset 3"},
      {"", {}, "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDriverInstance(c.text);
    if (!c.error.empty()) {
      // An assertion, since error() below needs a failed result. It ends the whole test, so the
      // cases after a wrong one are not run.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_TRUE(r.value() == c.want) << c.text;
  }
}

// The name is there to tell apart tags that share an ID.
Tag MakeTag(std::string id, std::string name = "") {
  Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

// Gives "T1" for a tag without a name and "T1/again" for one with a name, so a list comparison
// shows the order, the duplicates and which copy was kept.
std::vector<std::string> Ids(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + (t.Name.empty() ? "" : "/" + t.Name));
  return out;
}

// Name and DriverId get fixed non-empty values so that a test can see mergeConfig clear them.
Device MakeDevice(std::string id, std::string customId, std::string useServerTime,
                  std::vector<Tag> tags = {}) {
  Device d;
  d.Id = std::move(id);
  d.Name = "name";
  d.DriverId = "drv";
  d.Config.Settings.CustomId = std::move(customId);
  d.Config.Settings.UseServerTime = std::move(useServerTime);
  d.Config.Tags = std::move(tags);
  return d;
}

TEST(MergeConfig, DeviceTagsWinAndTableTagsFollowOnce) {
  Table t;
  t.Id = "tbl";
  // T1 is in the table's list twice; the name "again" marks the second copy and shows where it
  // survives.
  t.Config.Tags = {MakeTag("T1"), MakeTag("T2"), MakeTag("T1", "again")};
  Command cmd;
  cmd.Id = "tablecmd";
  t.Config.Commands = {cmd};
  Command own;
  own.Id = "own";
  Device withTags = MakeDevice("D1", "MN", "", {MakeTag("T2", "device"), MakeTag("T3")});
  withTags.Config.Commands = {own};
  Device dupTags = MakeDevice("D2", "MN", "", {MakeTag("T3"), MakeTag("T3", "dup")});
  Device noTags = MakeDevice("D3", "MN", "");
  t.Devices = {withTags, dupTags, noTags};

  Table m = mergeConfig(t);
  EXPECT_EQ(m.Id, "tbl");
  EXPECT_EQ(Ids(m.Config.Tags), Ids(t.Config.Tags));  // defaults unchanged
  ASSERT_EQ(m.Devices.size(), 3u);
  // The device's own T2 and T3 come first, in their order. Of the table's T1, T2 and T1/again, the
  // T2 is dropped because the device has one, and the second T1 because the first was just added.
  EXPECT_EQ(Ids(m.Devices[0].Config.Tags), (std::vector<std::string>{"T2/device", "T3", "T1"}));
  // Duplicates among the device's own tags stay: T3 and T3/dup are both kept, and the check for
  // repeats applies to what the table adds.
  EXPECT_EQ(Ids(m.Devices[1].Config.Tags), (std::vector<std::string>{"T3", "T3/dup", "T1", "T2"}));
  // No own tags: the table's list as it is, duplicates included.
  EXPECT_EQ(Ids(m.Devices[2].Config.Tags), (std::vector<std::string>{"T1", "T2", "T1/again"}));
  // Commands are not merged as tags are: the first device keeps its own one, and the third, which
  // has none, does not receive the table's.
  ASSERT_EQ(m.Devices[0].Config.Commands.size(), 1u);
  EXPECT_EQ(m.Devices[0].Config.Commands[0].Id, "own");
  EXPECT_TRUE(m.Devices[2].Config.Commands.empty());
  for (const auto& d : m.Devices) {
    // ModelId takes the table's Id, which links the device to its table after the merge. Name and
    // DriverId went in as "name" and "drv" and come out empty.
    EXPECT_EQ(d.ModelId, "tbl");
    EXPECT_EQ(d.Name, "");
    EXPECT_EQ(d.DriverId, "");
    EXPECT_EQ(d.Config.Settings.UseServerTime, "");
  }
}

// The id is trimmed first and tested for emptiness afterwards, so two blanks count as no id and
// the device's Id takes its place. Blanks inside, as in "M N", are part of the id.
TEST(MergeConfig, CustomIdTrimmedOrDeviceId) {
  Table t;
  t.Id = "tbl";
  t.Devices = {MakeDevice("D1", "  ", ""), MakeDevice("D2", " \tMN2\u3000 ", ""),
               MakeDevice("D3", "", ""), MakeDevice("D4", "M N", "")};
  Table m = mergeConfig(t);
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "D1");
  EXPECT_EQ(m.Devices[1].Config.Settings.CustomId, "MN2");
  EXPECT_EQ(m.Devices[2].Config.Settings.CustomId, "D3");
  EXPECT_EQ(m.Devices[3].Config.Settings.CustomId, "M N");
}

// A device's own value wins unless it is empty or "useTableCfg". Then the table decides, and it
// gives "serverTime" for that exact spelling and "dataTime" otherwise, so "ServerTime" yields
// "dataTime". A device's value is not checked against a list: "whatever" passes through.
TEST(MergeConfig, TimeSourcePerDevice) {
  struct Case {
    std::string table, device, want;
  } cases[] = {
      {"serverTime", "useTableCfg", "serverTime"},
      {"serverTime", "", "serverTime"},
      {"serverTime", "dataTime", "dataTime"},
      {"ServerTime", "", "dataTime"},
      {"", "", "dataTime"},
      {"dataTime", "serverTime", "serverTime"},
      {"dataTime", "useTableCfg", "dataTime"},
      {"dataTime", "whatever", "whatever"},
  };
  for (const auto& c : cases) {
    Table t;
    t.Config.Settings.UseServerTime = c.table;
    t.Devices = {MakeDevice("D", "MN", c.device)};
    EXPECT_EQ(mergeConfig(t).Devices[0].Config.Settings.UseServerTimeFromTable, c.want)
        << c.table << " / " << c.device;
  }
  // Each device of one table decides on its own.
  Table t;
  t.Config.Settings.UseServerTime = "dataTime";
  t.Devices = {MakeDevice("D1", "MN", "serverTime"), MakeDevice("D2", "MN", "useTableCfg")};
  Table m = mergeConfig(t);
  EXPECT_EQ(m.Devices[0].Config.Settings.UseServerTimeFromTable, "serverTime");
  // D2 falls back on the table's "dataTime" although D1, merged before it, chose "serverTime"; a
  // choice kept from one device to the next would show here.
  EXPECT_EQ(m.Devices[1].Config.Settings.UseServerTimeFromTable, "dataTime");
}

// With no device to merge into, the table's own Id and tags must still come back.
TEST(MergeConfig, TableWithoutDevicesUnchanged) {
  Table t;
  t.Id = "tbl";
  t.Config.Tags = {MakeTag("T1")};
  Table m = mergeConfig(t);
  EXPECT_EQ(m.Id, "tbl");
  EXPECT_TRUE(m.Devices.empty());
  EXPECT_EQ(Ids(m.Config.Tags), std::vector<std::string>{"T1"});
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  // These spaces take two or three bytes in UTF-8, so trimming has to remove whole characters from
  // both ends, not single bytes.
  EXPECT_EQ(TrimSpace("\u00a0\u3000MN\u2003"), "MN");
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
  EXPECT_EQ(TrimSpace("中文"), "中文");
  // A byte that is not valid UTF-8 counts as text, so it also protects the blanks on its inner
  // side.
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");
  // Printable ends leave the text as it is; any other end byte is looked at.
  EXPECT_EQ(TrimSpace("a"), "a");
  EXPECT_EQ(TrimSpace("~ST01!"), "~ST01!");
  EXPECT_EQ(TrimSpace("ST01 "), "ST01");
  EXPECT_EQ(TrimSpace("\tST01"), "ST01");
  // DEL and 0x1F are control characters but not white space, so both ends stay.
  EXPECT_EQ(TrimSpace("\x7fST01\x1f"), "\x7fST01\x1f");
}

// Every length around the word sizes, with a difference at each position.
TEST(EqualShort, AgreesWithStringEquality) {
  // The text has 17 bytes, so the lengths 0 to 17 fall on both sides of 4, 8 and 16.
  const std::string base = "a21026-Rtd;a21004";
  for (std::size_t n = 0; n <= base.size(); ++n) {
    const std::string a = base.substr(0, n);
    // The copy has its own buffer, so equality must come from the bytes and not from a shared
    // address.
    EXPECT_TRUE(EqualShort(a, std::string(a))) << n;
    if (n > 0) {
      // The shorter text is a prefix of the longer, so the length alone tells them apart.
      EXPECT_FALSE(EqualShort(a, a.substr(0, n - 1))) << n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      // Flipping one bit changes any byte, for example 'a' (0x61) to 'A' (0x41), so the texts
      // differ at position i and nowhere else.
      b[i] ^= 0x20;
      EXPECT_FALSE(EqualShort(a, b)) << n << " " << i;
    }
  }
}

// Only well-formed UTF-8 can be white space: overlong forms of U+0020 and
// U+00A0, and the lead bytes F8-FF that old five- and six-byte forms used,
// stay part of the text at either end.
TEST(TrimSpace, InvalidUtf8IsNeverSpace) {
  // As an example, a lenient decoder would read C0 A0 as (0 << 6) | 0x20, which is U+0020, and
  // trim it. The views take their length up to the first zero byte, so an entry must not contain
  // one. Text right after an escape has to start with a character that is no hex digit, such as
  // the S here, or it would become part of the escape.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"\xC0\xA0ST01", "\xC0\xA0ST01"},
      {"ST01\xC0\xA0", "ST01\xC0\xA0"},
      {"\xE0\x80\xA0ST01", "\xE0\x80\xA0ST01"},
      {"ST01\xE0\x80\xA0", "ST01\xE0\x80\xA0"},
      {"\xF0\x80\x80\xA0ST01", "\xF0\x80\x80\xA0ST01"},
      {"\xE0\x82\xA0ST01\xE0\x82\xA0", "\xE0\x82\xA0ST01\xE0\x82\xA0"},  // overlong U+00A0
      {"\xF8\x80\x80\xA0ST01", "\xF8\x80\x80\xA0ST01"},
      {"\xFC\x80\x80\xA0ST01", "\xFC\x80\x80\xA0ST01"},
      {"\xFF\x80\x80\xA0ST01", "\xFF\x80\x80\xA0ST01"},
      {"ST01\xF8\x80\x80\xA0", "ST01\xF8\x80\x80\xA0"},
      {"\xC2\xA0\xC0\xA0ST01 ", "\xC0\xA0ST01"},  // trimming stops at the invalid bytes
      {"\xC2\xA0ST01\xC2\x85", "ST01"},           // the well-formed U+00A0 and U+0085 go
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hj::station
