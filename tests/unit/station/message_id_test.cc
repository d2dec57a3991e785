#include "station/server/message_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "station/protocol/hj212.h"

namespace hj::station {
namespace {

std::string Frame(const std::string& header, const std::string& cp) {
  std::string seg = header + "CP=&&" + cp + "&&";
  return protocol::FrameOf(seg);
}

const std::string kCp = "DataTime=20240101120000;a01012-Rtd=15.2,a01012-Flag=N";

// The id follows what was measured: a retransmission with a new QN, another
// Flag or the 2025 re-upload field is the same reading; another value, time,
// CN, MN or device is not.
TEST(PointMessageId, FollowsTheReadingNotTheEnvelope) {
  const std::string base =
      Frame("QN=20240101120000001;ST=22;CN=2011;PW=123456;MN=MN1;Flag=4;", kCp);
  const std::string id = PointMessageId("MN1", "up2011", base, "d1");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  for (const std::string& same : {
           Frame("QN=20240101120500999;ST=22;CN=2011;PW=123456;MN=MN1;Flag=5;", kCp),
           Frame("QN=20240101120000001;ST=22;CN=2011;PW=654321;MN=MN1;Flag=9;RF=1;", kCp),
       })
    EXPECT_EQ(PointMessageId("MN1", "up2011", same, "d1"), id) << same;

  std::set<std::string> ids = {id};
  ids.insert(PointMessageId(
      "MN1", "up2011",
      Frame("QN=1;CN=2011;MN=MN1;Flag=4;", "DataTime=20240101120000;a01012-Rtd=15.3"), "d1"));
  ids.insert(PointMessageId(
      "MN1", "up2011",
      Frame("QN=1;CN=2011;MN=MN1;Flag=4;", "DataTime=20240101120100;a01012-Rtd=15.2"), "d1"));
  ids.insert(PointMessageId("MN1", "up2051", base, "d1"));
  ids.insert(PointMessageId("MN2", "up2011", base, "d1"));
  ids.insert(PointMessageId("MN1", "up2011", base, "d2"));
  // Parts are length-prefixed: moving a character from one to the next
  // changes the id.
  ids.insert(PointMessageId("MN1u", "p2011", base, "d1"));
  EXPECT_EQ(ids.size(), 7u);
}

// A fixed value: drivers of other builds and hosts (and consumers that
// recompute it) agree on the id: SHA-256 over "3:MN1" "6:up2011"
// "<n>:<data area>" "2:d1", the first 16 bytes in hex.
TEST(PointMessageId, IsAFixedFunctionOfItsParts) {
  const std::string f = Frame("QN=1;ST=22;CN=2011;PW=1;MN=MN1;Flag=4;", kCp);
  EXPECT_EQ(PointMessageId("MN1", "up2011", f, "d1"), "92c6f8d125a33621a9255657f5ae9a0a");
}

}  // namespace
}  // namespace hj::station
