/*
 * Pins what Decode makes of a frame: which error a damaged one gets, and which header fields and
 * pairs a good one yields. Most tests build their input with Frame, which adds a matching length
 * and CRC, so a failure comes from the segment under test; the envelope rows then damage single
 * parts of such a frame. The pair rules are checked by hand-written rows first and then against a
 * slow, literal splitter on random text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "station/protocol/hj212.h"
#include "test_util.h"

namespace hj::protocol {
namespace {

using testing::Frame;

// 115 bytes long with CRC 4DC0. The envelope rows spell out both numbers, so a change here means
// changing them too.
const std::string kSeg =
    "QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&DataTime=20240101120000;"
    "a01012-Rtd=12.5,a01012-Flag=N&&";

// Only the first match is replaced. In a frame "0115" therefore hits the length digits, and since
// the edits below keep the size, the declared length stays right unless the row changes it.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return s.replace(p, from.size(), to);
}

// An empty head or tail acts like a missing one: the text starts at the beginning or runs to the
// end. Decode's results for a segment without "MN=" or "CP=&&" show the same fallback.
TEST(ExtractDataByHeadAndTail, Table) {
  struct Case {
    std::string_view data, head, tail, want;
  } cases[] = {
      {"A=1;B=2", "C=", ";", "A=1"},  // a missing head extracts from the start
      {"A=1;B=2", "B=", ";", "2"},    // a missing tail runs to the end
      {"A=1;B=2", "A=", ";", "1"},
      {"A=1;B=2", "", ";", "A=1"},
      {"A=1;B=2", "", "", "A=1;B=2"},
      {"A=1;B=2", "", "X", "A=1;B=2"},
      {"A=1;B=2", "A=", "", "1;B=2"},
      {"x;A=1;B=2", "A=", ";", "1"},  // tail searched only behind the head
      {"CP=&&a=1&&", "CP=&&", "&&", "a=1"},
      {"CP=&&&&", "CP=&&", "&&", ""},
      {"", "A=", ";", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractDataByHeadAndTail(c.data, c.head, c.tail), c.want)
        << c.data << " | " << c.head << " | " << c.tail;
}

TEST(Decode, EnvelopeChecks) {
  const std::string good = Frame(kSeg);
  // Fixes the layout that the rows edit: 2 header bytes, 4 length digits, 115 segment bytes, 4 CRC
  // digits and CR LF, 127 in all.
  ASSERT_EQ(good, "##0115" + kSeg + "4DC0\r\n");
  // The rows also fix the order of the checks. A frame under 12 bytes is too short; at 12 the
  // segment is empty and the CRC step rejects it. With both CRC and length wrong the CRC error
  // wins, so the length is judged later. CRC digits that are not plain hex read as 0, while the
  // length may carry a plus sign.
  struct Case {
    std::string name;
    std::string frame;
    std::string error;  // empty: passes
    FrameErrorKind kind;
  } cases[] = {
      {"sample", good, "", FrameErrorKind::None},
      {"lower-case crc", Replace(good, "4DC0", "4dc0"), "", FrameErrorKind::None},
      {"signed length", "##+115" + kSeg + "4DC0\r\n", "", FrameErrorKind::None},
      {"length off by one", Replace(good, "0115", "0116"), "data package check err",
       FrameErrorKind::Envelope},
      {"length not a number", Replace(good, "0115", "01x5"), "data package check err",
       FrameErrorKind::Envelope},
      {"value changed", Replace(good, "12.5", "13.5"), "数据段CRC与报文不符:,计算(71C0),报文(4DC0)",
       FrameErrorKind::Crc},
      {"crc and length wrong", Replace(Replace(good, "0115", "0116"), "12.5", "13.5"),
       "数据段CRC与报文不符:,计算(71C0),报文(4DC0)", FrameErrorKind::Crc},
      {"crc not hex", Replace(good, "4DC0", "4DCG"), "数据段CRC与报文不符:,计算(4DC0),报文(0)",
       FrameErrorKind::Crc},
      {"crc with sign", Replace(good, "4DC0", "+DC0"), "数据段CRC与报文不符:,计算(4DC0),报文(0)",
       FrameErrorKind::Crc},
      {"bad header", "#!0115" + kSeg + "4DC0\r\n", "data package check err",
       FrameErrorKind::Envelope},
      {"bad tail", "##0115" + kSeg + "4DC0\n\n", "data package check err",
       FrameErrorKind::Envelope},
      {"12 bytes", "##0000FFFF\r\n", "计算数据段CRC报错:dataSegment empty", FrameErrorKind::Crc},
      {"11 bytes", "##0000FFF\r\n", "报文长度小于12", FrameErrorKind::TooShort},
      {"8 bytes", "##00FF\r\n", "报文长度小于12", FrameErrorKind::TooShort},
      {"1 byte", "#", "报文长度小于12", FrameErrorKind::TooShort},
      {"empty", "", "data package empty", FrameErrorKind::TooShort},
      {"pair without =", Frame("MN=X;CP=&&a01-Rtd=1;oops&&"), "CP数据项缺少'=':oops",
       FrameErrorKind::Malformed},
      {"sub-pair without =", Frame("MN=X;CP=&&a01-Rtd=1,a01-Flag&&"), "CP数据项缺少'=':a01-Flag",
       FrameErrorKind::Malformed},
      {"long pair quoted in part", Frame("CP=&&" + std::string(100, 'k') + "&&"),
       "CP数据项缺少'=':" + std::string(64, 'k') + "...", FrameErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.frame);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    // Stops the test here, because the lines below read r.error(), which needs a failed result.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name;
    // Parse reports exactly what Decode reports for frames of 8 bytes or more.
    if (c.frame.size() >= 8) {
      // The 8-byte and 11-byte rows still take this path; only the 1-byte and empty rows are left
      // to Decode alone.
      auto p = Parse(c.frame);
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
      EXPECT_EQ(KindOf(p.error()), c.kind) << c.name;
    }
  }
  // An error that did not come from decoding a frame has no kind of its own and maps to None.
  EXPECT_EQ(KindOf(Error("other")), FrameErrorKind::None);
  // The CRC error keeps VerifyCrc's error as its cause.
  auto empty = Decode("##0000FFFF\r\n");
  ASSERT_FALSE(empty.ok());
  ASSERT_NE(empty.error().cause(), nullptr);
  EXPECT_EQ(empty.error().cause()->message(), "dataSegment empty");
}

TEST(Decode, ExtractsHeaderFieldsAndPairs) {
  auto r =
      Decode(Frame("QN=20160801085857223;ST=32;CN=1062;PW=100000;MN=010000A8900016F000169DC0;"
                   "Flag=5;CP=&&RtdInterval=30;a=1,b=x=y;,;a=3&&"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->QN, "20160801085857223");
  EXPECT_EQ(r->ST, 32);
  EXPECT_EQ(r->CN, 1062);
  EXPECT_EQ(r->PW, "100000");
  EXPECT_EQ(r->MN, "010000A8900016F000169DC0");
  EXPECT_EQ(r->Flag, 5);
  // The segment has no PNum, so the count is 1 and the pairs are stored under key 1.
  EXPECT_EQ(r->PNum, 1);
  ASSERT_EQ(r->Package.size(), 1u);
  // Order met, a later key replaces the value in place, empty pieces skipped,
  // the value keeps every "=" after the first.
  EXPECT_EQ(r->Package.at(1), (PairMap{{"RtdInterval", "30"}, {"a", "3"}, {"b", "x=y"}}));
}

// Numbers that do not parse or do not fit read as 0, and leading zeros stay decimal (02011 is
// 2011). PNum defaults to 1 only when it is absent: "PNum=x" gives 0. A count of 0 or less leaves
// Package empty, while 3 still stores one entry, since a frame carries one set of pairs.
TEST(Decode, MissingFieldsAndPackageCount) {
  struct Case {
    std::string seg;
    std::string mn;
    std::int64_t cn, st, flag, pnum;
    std::size_t packages;
    PairMap pairs;
  } cases[] = {
      // MN missing: the text in front of the first ";".
      {"QN=1;ST=x;CN=abc;CP=&&a=1&&", "QN=1", 0, 0, 0, 1, 1, {{"a", "1"}}},
      {"QN=1;PNum=0;MN=M;CP=&&a=1&&", "M", 0, 0, 0, 0, 0, {}},
      {"QN=1;PNum=-2;MN=M;CP=&&a=1&&", "M", 0, 0, 0, -2, 0, {}},
      {"QN=1;PNum=x;MN=M;CP=&&a=1&&", "M", 0, 0, 0, 0, 0, {}},
      {"QN=1;PNUM=2;MN=M;CP=&&a=1&&", "M", 0, 0, 0, 1, 1, {{"a", "1"}}},  // only PNum= counts
      {"QN=1;PNum=3;MN=M;CN=-5;CP=&&a=1&&", "M", -5, 0, 0, 3, 1, {{"a", "1"}}},
      {"ST=+7;CN=02011;Flag=-1;MN=M;CP=&&&&", "M", 2011, 7, -1, 1, 1, {}},
      {"ST=99999999999999999999;MN=M;CP=&&&&", "M", 0, 0, 0, 1, 1, {}},  // out of range
      // No "CP=&&": the header itself is read as pairs up to the first "&&".
      {"QN=1;CN=2011;MN=M;Flag=4",
       "M",
       2011,
       0,
       4,
       1,
       1,
       {{"QN", "1"}, {"CN", "2011"}, {"MN", "M"}, {"Flag", "4"}}},
  };
  for (const auto& c : cases) {
    auto r = Decode(Frame(c.seg));
    ASSERT_TRUE(r.ok()) << c.seg << ": " << r.error().message();
    EXPECT_EQ(r->MN, c.mn) << c.seg;
    EXPECT_EQ(r->CN, c.cn) << c.seg;
    EXPECT_EQ(r->ST, c.st) << c.seg;
    EXPECT_EQ(r->Flag, c.flag) << c.seg;
    EXPECT_EQ(r->PNum, c.pnum) << c.seg;
    ASSERT_EQ(r->Package.size(), c.packages) << c.seg;
    // Rows that expect no package have no entry 1 to look up.
    if (c.packages) {
      EXPECT_EQ(r->Package.at(1), c.pairs) << c.seg;
    }
  }
  // A malformed pair rejects the frame whatever PNum says: the pairs are
  // always taken apart.
  auto bad = Decode(Frame("PNum=0;MN=M;CP=&&junk&&"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(KindOf(bad.error()), FrameErrorKind::Malformed);
}

// Many distinct and repeated keys go through the hashed de-duplication.
TEST(Decode, ManyPairsKeepFirstPositionAndLastValue) {
  // Three rounds over 300 keys make 900 pairs and a segment of 5982 bytes, still within four
  // length digits. Each key is met with 0, 1 and 2, and the ";" at the end leaves an empty piece
  // to skip.
  std::string cp;
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 300; ++k) cp += "k" + std::to_string(k) + "=" + std::to_string(round) + ";";
  auto r = Decode(Frame("MN=M;CP=&&" + cp + "&&"));
  ASSERT_TRUE(r.ok());
  const PairMap& m = r->Package.at(1);
  ASSERT_EQ(m.size(), 300u);
  for (int k = 0; k < 300; ++k) {
    // PairMap is indexed by position here, so k5 must still sit at 5, where round 0 put it, and
    // hold the "2" of the last round.
    EXPECT_EQ(m[k].first, "k" + std::to_string(k));
    EXPECT_EQ(m[k].second, "2");
  }
}

// The pair splitter against a literal reading of the rule (fields at ";",
// sub-fields at ",", empty pieces skipped, key before the first "=", later
// keys replace earlier ones in place) on random texts that cross the
// splitter's 64-byte blocks.
std::optional<PairMap> ReferencePairs(std::string_view cp) {
  // One non-empty piece without "=" voids the whole text, even after good pairs: "a=1,b;k=2" gives
  // nullopt because of "b".
  PairMap out;
  // Returns false only when "=" is missing. An empty key or value is accepted, so "=x" and "a="
  // are both pairs.
  auto add = [&](std::string_view item) -> bool {
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string k(item.substr(0, eq)), v(item.substr(eq + 1));
    for (auto& kv : out)
      if (kv.first == k) {
        kv.second = v;
        return true;
      }
    out.emplace_back(k, v);
    return true;
  };
  // Keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text gives one empty part. The
  // callers must skip them before add, which would reject them.
  auto split = [](std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
      auto at = s.find(sep, pos);
      parts.push_back(
          s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
      if (at == std::string_view::npos) return parts;
      pos = at + 1;
    }
  };
  for (auto field : split(cp, ';')) {
    if (field.empty()) continue;
    if (field.find(',') == std::string_view::npos) {
      if (!add(field)) return std::nullopt;
      continue;
    }
    for (auto sub : split(field, ','))
      if (!sub.empty() && !add(sub)) return std::nullopt;
  }
  return out;
}

TEST(Decode, PairSplittingMatchesReference) {
  std::mt19937 rng(2017);
  // Seven of the twelve characters are separators or "=", which makes empty pieces and repeated
  // keys common. There is no "&", so the text cannot form the "&&" that ends the data area. The
  // modulus below leaves out the terminating zero.
  const char alphabet[] = "abk==;;,,,xy";
  for (int round = 0; round < 20000; ++round) {
    std::string cp;
    // 0 to 199 bytes, enough to span several 64-byte blocks.
    const std::size_t len = rng() % 200;
    for (std::size_t i = 0; i < len; ++i) cp += alphabet[rng() % (sizeof alphabet - 1)];
    auto want = ReferencePairs(cp);
    auto got = Decode(Frame("MN=M;CP=&&" + cp + "&&"));
    ASSERT_EQ(got.ok(), want.has_value()) << cp;
    if (got.ok()) {
      ASSERT_EQ(got->Package.at(1), *want) << cp;
    } else {
      // The kind matters as well: a rejection for a bad envelope or CRC must not pass as the
      // expected one.
      ASSERT_EQ(KindOf(got.error()), FrameErrorKind::Malformed) << cp;
    }
  }
}

}  // namespace
}  // namespace hj::protocol
