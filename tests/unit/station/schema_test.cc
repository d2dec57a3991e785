/*
 * Compares the built-in Schema text with the structure, titles and choices expected at its driver,
 * model and device levels. Document unwraps and parses the text, and the tests then walk down to
 * one level and compare its parts. CheckTags and CheckCommands hold what the table and device
 * levels have in common, and their arguments carry the differences. The text is parsed anew in
 * each test, so nothing is shared but constants.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station/model/schema.h"

namespace hj::station {
namespace {

// Keeps members in document order so that the order can be checked.
using ojson = nlohmann::ordered_json;

// The schema is wrapped in one pair of parentheses, which JSON does not allow, so the first and
// last characters are cut off before parsing. Malformed JSON makes parse throw, which fails the
// calling test.
ojson Document() {
  std::string_view s = Schema;
  EXPECT_EQ(s.front(), '(');
  EXPECT_EQ(s.back(), ')');
  return ojson::parse(s.substr(1, s.size() - 2));
}

// Comparing the names as a list finds a missing, an additional or a moved member.
std::vector<std::string> Keys(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

using Strings = std::vector<std::string>;

TEST(Schema, TopLevelAndInstanceSettings) {
  ojson d = Document();
  EXPECT_EQ(Keys(d), (Strings{"title", "key", "driver", "model", "device"}));
  EXPECT_EQ(d["title"], "telvane");
  EXPECT_EQ(d["key"], "telvane");
  // The const reference matters: operator[] on a non-const object adds a missing member as null,
  // and Keys would then list it.
  const ojson& s = d["driver"]["properties"]["settings"];
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["title"], "实例配置");
  EXPECT_EQ(Keys(s["properties"]), (Strings{"bufferSize", "port"}));
  EXPECT_EQ(
      s["properties"]["bufferSize"],
      ojson::parse(
          R"j({"type":"number","title":"缓存冲大小(byte)","description":"每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍"})j"));
  EXPECT_EQ(
      s["properties"]["port"],
      ojson::parse(
          R"j({"type":"number","title":"端口(默认10212)","description":"tcp端口,默认10212"})j"));
}

// fieldTypes and fieldTitles run in parallel: the title at an index labels the type at the same
// index, so both must have the same length and order.
void CheckTags(const ojson& tags, const Strings& fieldTypes, const Strings& fieldTitles) {
  EXPECT_EQ(tags["type"], "array");
  EXPECT_EQ(tags["title"], "数据点");
  const ojson& item = tags["items"];
  EXPECT_EQ(item["type"], "object");
  // Of the six properties, unit alone is optional. The order here is that of the required list,
  // where CN comes third, and not that of the properties, where it comes last.
  EXPECT_EQ(item["required"], (Strings{"id", "name", "CN", "pollutantCode", "fieldType"}));
  const ojson& p = item["properties"];
  EXPECT_EQ(Keys(p), (Strings{"id", "name", "unit", "pollutantCode", "fieldType", "CN"}));
  EXPECT_EQ(p["id"], ojson::parse(R"j({"type":"string","title":"标识"})j"));
  EXPECT_EQ(p["name"], ojson::parse(R"j({"type":"string","title":"名称"})j"));
  EXPECT_EQ(p["unit"], ojson::parse(R"j({"type":"string","title":"单位"})j"));
  EXPECT_EQ(p["pollutantCode"], ojson::parse(R"j({"type":"string","title":"监测因子"})j"));
  EXPECT_EQ(Keys(p["fieldType"]), (Strings{"type", "title", "enum", "enum_title"}));
  EXPECT_EQ(p["fieldType"]["title"], "报文字段类型");
  EXPECT_EQ(p["fieldType"]["enum"], fieldTypes);
  EXPECT_EQ(p["fieldType"]["enum_title"], fieldTitles);
  EXPECT_EQ(p["CN"]["title"], "命令编码");
  EXPECT_EQ(p["CN"]["enum"], (Strings{"up2011", "up2031", "up2051", "up2061"}));
  EXPECT_EQ(p["CN"]["enum_title"],
            (Strings{"上传污染物实时数据(CN:2011)", "上传污染物日历史数据(CN:2031)",
                     "上传污染物分钟数据(CN:2051)", "上传污染物小时数据(CN:2061)"}));
}

// The two levels differ in one detail: the device level has an empty required list, while the
// table level has no such member. The flag says which form is expected.
void CheckCommands(const ojson& cmds, bool emptyRequired) {
  EXPECT_EQ(cmds["type"], "array");
  EXPECT_EQ(cmds["title"], "命令");
  const ojson& item = cmds["items"];
  EXPECT_EQ(item["type"], "object");
  EXPECT_EQ(Keys(item["properties"]), (Strings{"name", "form", "ops"}));
  EXPECT_EQ(item["properties"]["name"], ojson::parse(R"j({"type":"string","title":"name"})j"));
  EXPECT_EQ(item["properties"]["form"],
            ojson::parse(R"j({"type":"array","title":"表单项","items":{}})j"));
  EXPECT_EQ(item["properties"]["ops"], ojson::parse(R"j({"type":"array","title":"指令","items":{
      "type":"object",
      "properties":{"value":{"type":"string","title":"发送内容","description":"要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"}},
      "required":["value"]}})j"));
  EXPECT_EQ(item.contains("required"), emptyRequired);
  if (emptyRequired) {
    EXPECT_EQ(item["required"], ojson::array());
  }
}

// The order counts twice: the entries pair up with kAllTitles by index, and the first five are the
// ones offered at the device level.
const Strings kAllTypes = {"Rtd", "Min", "Avg", "Max", "Flag", "ZsRtd", "ZsMin", "ZsAvg", "ZsMax"};
const Strings kAllTitles = {"污染物实时采样数据(Rtd)",
                            "污染物指定时间内最小值(Min)",
                            "污染物指定时间内平均值(Avg)",
                            "污染物指定时间内最大值(Max)",
                            "监测仪器数据标记(Flag)",
                            "污染物实时采样折算数据(ZsRtd)",
                            "污染物指定时间内最小折算值(ZsMin)",
                            "污染物指定时间内平均折算值(ZsAvg)",
                            "污染物指定时间内最大折算值(ZsMax)"};

TEST(Schema, TableLevel) {
  // Document returns a temporary, so the part is copied out; a reference into it would dangle
  // after this statement.
  ojson m = Document()["model"]["properties"];
  EXPECT_EQ(Keys(m), (Strings{"settings", "tags", "commands"}));
  EXPECT_EQ(m["settings"], ojson::parse(R"j({"type":"object","title":"设备表配置","properties":{
      "useServerTime":{"type":"string","title":"数据时间(默认使用报文时间)","default":"dataTime",
                       "enum":["dataTime","serverTime"],"enum_title":["报文时间","服务器时间"]},
      "network":{"type":"object","title":"通讯监控参数","properties":{
          "timeout":{"type":"number","title":"通讯超时时间(s)","description":"经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"}}}}})j"));
  CheckTags(m["tags"], kAllTypes, kAllTitles);
  CheckCommands(m["commands"], false);
}

TEST(Schema, DeviceLevel) {
  ojson d = Document()["device"]["properties"];
  EXPECT_EQ(Keys(d), (Strings{"settings", "tags", "commands"}));
  // Unlike the table, a device can also choose "useTableCfg", the value for which mergeConfig
  // falls back on the table's setting. The default is still "dataTime".
  EXPECT_EQ(d["settings"], ojson::parse(R"j({"type":"object","title":"设备配置","properties":{
      "customID":{"type":"string","title":"设备唯一标识(MN)"},
      "useServerTime":{"type":"string","title":"数据时间(默认使用报文时间)","default":"dataTime",
                       "enum":["useTableCfg","dataTime","serverTime"],
                       "enum_title":["使用表配置","报文时间","服务器时间"]}}})j"));
  // begin() + 5 is the end of the range and is not included, so indexes 0 to 4 remain, Rtd to
  // Flag, without the four Zs types. Both lists are cut at the same place to keep the pairs
  // intact.
  CheckTags(d["tags"], Strings(kAllTypes.begin(), kAllTypes.begin() + 5),
            Strings(kAllTitles.begin(), kAllTitles.begin() + 5));
  CheckCommands(d["commands"], true);
}

}  // namespace
}  // namespace hj::station
