// Station sessions without sockets: the registry's bounds, what
// de-duplication compares, and the pure parts of commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <asio/io_context.hpp>

#include "station/protocol/hj212.h"
#include "station/session/command.h"
#include "station/session/session_registry.h"

namespace hj::station {
namespace {

const bool kZonePinned = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

// Registry options keeping `unknownLimit` sessions of unconfigured MNs.
SessionRegistry::Options Bounded(std::size_t unknownLimit) {
  SessionRegistry::Options o;
  o.unknownLimit = unknownLimit;
  o.maxMnLength = 24;
  return o;
}

TEST(SessionRegistry, ConfiguredMnsStayOthersAreBounded) {
  asio::io_context io;
  SessionRegistry reg(Bounded(4), io.get_executor());
  reg.SetConfigured({"C1", "C2"});
  auto c1 = reg.Session("C1");
  for (int i = 0; i < 100; ++i) ASSERT_NE(reg.Session("U" + std::to_string(i)), nullptr);
  EXPECT_EQ(reg.Size(), 1u + 4u);  // C2 has sent nothing yet
  EXPECT_EQ(reg.Find("C1"), c1);   // never pushed out by unknown MNs
  EXPECT_NE(reg.Find("U99"), nullptr);
  EXPECT_EQ(reg.Find("U0"), nullptr);
  // Empty or longer than any station's MN: no session.
  EXPECT_EQ(reg.Session(""), nullptr);
  EXPECT_EQ(reg.Session(std::string(25, 'M')), nullptr);
  // A new configuration without C1: its session joins the others and keeps
  // its state; a configured MN heard before as unknown is kept from then on.
  reg.SetConfigured({"C2", "U99"});
  EXPECT_EQ(reg.Find("C1"), c1);
  for (int i = 100; i < 110; ++i) reg.Session("U" + std::to_string(i));
  EXPECT_EQ(reg.Find("C1"), nullptr);
  EXPECT_NE(reg.Find("U99"), nullptr);
}

// A connection's handle gives the session the registry gives, across new
// configurations that drop or bring back its MN.
TEST(SessionRegistry, HandleGivesTheRegistrysSession) {
  asio::io_context io;
  SessionRegistry reg(Bounded(2), io.get_executor());
  reg.SetConfigured({"C1"});
  SessionRegistry::Handle h;
  auto c1 = reg.Session(h, "C1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(reg.Session(h, "C1"), c1);
  auto u1 = reg.Session(h, "U1");  // unknown MNs through the registry
  EXPECT_EQ(reg.Find("U1"), u1);
  EXPECT_EQ(reg.Session(h, "C1"), c1);
  EXPECT_EQ(reg.Session(h, ""), nullptr);
  // C1 leaves the configuration and is pushed out by unknown MNs: the handle
  // gives the new session the registry keeps from then on.
  reg.SetConfigured({});
  for (int i = 0; i < 5; ++i) reg.Session("U" + std::to_string(i));
  ASSERT_EQ(reg.Find("C1"), nullptr);
  auto again = reg.Session(h, "C1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, c1);
  EXPECT_EQ(reg.Find("C1"), again);
  reg.SetConfigured({"C1"});
  EXPECT_EQ(reg.Session(h, "C1"), again);
  EXPECT_EQ(reg.Find("C1"), again);
}

TEST(SessionRegistry, CommandForAStationWithoutConnectionFailsAtOnce) {
  asio::io_context io;
  SessionRegistry reg({}, io.get_executor());
  auto r = reg.Run(Context(), {.mn = "M1", .cn = "1011", .cp = {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "站点未连接: MN=M1");
  reg.Session("M1");  // heard of, but no connection carries it now
  r = reg.Run(Context(), {.mn = "M1", .cn = "1011", .cp = {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "站点未连接: MN=M1");
}

TEST(DataContent, OnlyMnCnAndDataAreaCount) {
  const std::string a = DataContent(
      "M1", 2011, "##0100QN=1;ST=22;CN=2011;PW=1;MN=M1;Flag=5;CP=&&DataTime=1;a-Rtd=1&&ABCD\r\n");
  EXPECT_EQ(a, DataContent("M1", 2011,
                           "##0110QN=2;ST=22;CN=2011;PW=2;MN= M1;Flag=9;RF=1;CP=&&DataTime=1;"
                           "a-Rtd=1&&1234\r\n"));
  EXPECT_NE(a, DataContent("M1", 2051, "##0100QN=1;CN=2051;MN=M1;CP=&&DataTime=1;a-Rtd=1&&AB"));
  EXPECT_NE(a, DataContent("M2", 2011, "##0100QN=1;CN=2011;MN=M2;CP=&&DataTime=1;a-Rtd=1&&AB"));
  EXPECT_NE(a, DataContent("M1", 2011, "##0100QN=1;CN=2011;MN=M1;CP=&&DataTime=1;a-Rtd=2&&AB"));
}

// The ST a session repeats in its answers is the header's own field, in front
// of the data area, as the station wrote it.
TEST(SessionHeader, ExactFieldsInFrontOfTheDataArea) {
  const std::string f = "##0080QN=1;ST=32;CN=2011;PW=;MN=M1;Flag=5;CP=&&XST=9;ST=7&&ABCD\r\n";
  const protocol::FrameHeader h = protocol::PeekHeader(f);
  EXPECT_EQ(h.STText, "32");
  EXPECT_EQ(h.QN, "1");
  EXPECT_EQ(h.PW, "");
  EXPECT_EQ(protocol::PeekHeader("##0040CN=2011;MN=M1;CP=&&ST=7&&ABCD\r\n").STText, "");
}

TEST(CommandBody, ReadsBothFormsKeepingOrderAndNumbersAsWritten) {
  auto b = ParseCommandBody(R"({"cn":"1062","cp":{"RtdInterval":30,"Z":"b","A":1.50,"N":-0.0}})");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->cn, "1062");
  CpMembers want = {{"RtdInterval", "30"}, {"Z", "b"}, {"A", "1.50"}, {"N", "-0.0"}};
  EXPECT_EQ(b->cp, want);
  b = ParseCommandBody(R"({"command":"getTime","params":{"PolId":"a01012"},"other":[1,{"x":2}]})");
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->command, "getTime");
  EXPECT_EQ(b->cp, (CpMembers{{"PolId", "a01012"}}));
  struct Bad {
    const char* json;
    const char* error;
  };
  for (Bad c :
       {Bad{"", "指令格式错误: "}, Bad{"[1]", "指令格式错误: 指令必须是 JSON 对象"},
        Bad{"{}", "指令格式错误: 需要 cn"},
        Bad{R"({"cn":"12"})", "指令格式错误: cn = 12 不是4位数字"},
        Bad{R"({"cn":"1012","cp":{"SystemTime":true}})",
            "指令格式错误: cp 成员 SystemTime 的值必须是文本或数字"},
        Bad{R"({"cn":"1012","cp":{"A":{"b":1}}})", "指令格式错误: cp 成员 A 的值必须是文本或数字"},
        Bad{R"({"cn":"1012","cp":{"A":"1;CN=3020"}})",
            "指令格式错误: cp 成员 A 的值含有不允许的字符"},
        Bad{R"({"cn":"1012","cp":{"A=":"1"}})", "指令格式错误: cp 成员名 A= 不允许"}}) {
    auto r = ParseCommandBody(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error))
        << c.json << " -> " << r.error().message();
  }
}

TEST(CommandFrame, SegmentQnAndResultJson) {
  // The standard's example request, rebuilt.
  EXPECT_EQ(CommandSegment("20160801085857223", "32", "1062", "100000", "010000A8900016F000169DC0",
                           5, {{"RtdInterval", "30"}}),
            "QN=20160801085857223;ST=32;CN=1062;PW=100000;MN=010000A8900016F000169DC0;Flag=5;"
            "CP=&&RtdInterval=30&&");
  EXPECT_EQ(CommandSegment("1", "32", "1011", "1", "M", 9, {}),
            "QN=1;ST=32;CN=1011;PW=1;MN=M;Flag=9;CP=&&&&");
  EXPECT_EQ(FormatQn(1470013137223), "20160801085857223");  // UTC+8
  CommandResult r;
  r.mn = "M1";
  r.cn = "1011";
  r.qn = "20160801085857223";
  r.qnRtn = 1;
  r.exeRtn = 1;
  r.data = {{{"SystemTime", "20160801085857"}}, {{"B", "1"}, {"A", "2"}}};
  r.points = 0;
  EXPECT_EQ(CommandResultJson(r),
            R"({"mn":"M1","cn":"1011","qn":"20160801085857223","qnRtn":1,"exeRtn":1,)"
            R"("data":[{"SystemTime":"20160801085857"},{"B":"1","A":"2"}],"points":0})");
  r.exeRtn.reset();
  r.data.clear();
  EXPECT_EQ(CommandResultJson(r),
            R"({"mn":"M1","cn":"1011","qn":"20160801085857223","qnRtn":1,"exeRtn":null,)"
            R"("data":[],"points":0})");
}

}  // namespace
}  // namespace hj::station
