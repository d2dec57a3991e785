/*
 * Pins the CRC code to fixed values, then compares its faster forms with each other's reference,
 * and last checks what VerifyCrc reports. The fixed values come first because crc::Bitwise judges
 * the other forms in the random test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "station/protocol/crc.h"
#include "station/protocol/hj212.h"

namespace hj::protocol {
namespace {

TEST(CalCrc, CheckValues) {
  struct Case {
    std::string_view data;
    std::uint32_t crc;
  } cases[] = {
      {"123456789", 0x2F80},
      {"abc", 0xD701},
      {"A", 0x7080},
      {"", 0xFFFF},
      {"QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&DataTime=20240101120000;"
       "a01012-Rtd=12.5,a01012-Flag=N&&",
       0x4DC0},
      {"QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&DataTime=20240101120000;"
       "a01012-Rtd=13.5,a01012-Flag=N&&",
       0x71C0},
  };
  // The two long segments differ only in 12.5 against 13.5; the envelope table in decode_test.cc
  // expects the same 4DC0 and 71C0.
  for (const auto& c : cases) {
    EXPECT_EQ(crc::Bitwise(c.data), c.crc) << c.data;
    EXPECT_EQ(CalCrc(c.data), c.crc) << c.data;
  }
}

// The table forms must equal the reference loop for every length around the
// fold width and for long runs, on random bytes including high bytes.
TEST(CalCrc, AllFormsMatchBitwiseOnRandomData) {
  std::mt19937_64 rng(212);
  std::string data;
  // Lengths rise by 1 up to 80 and then by 37, so the longest tested is 2078.
  for (std::size_t len = 0; len < 2100; len += (len < 80 ? 1 : 37)) {
    for (int round = 0; round < 4; ++round) {
      data.resize(len);
      for (auto& ch : data) ch = static_cast<char>(rng());
      const std::uint32_t want = crc::Bitwise(data);
      ASSERT_EQ(crc::Bytewise(data), want) << "len " << len;
      ASSERT_EQ(crc::Folded(data), want) << "len " << len;
      ASSERT_EQ(CalCrc(data), want) << "len " << len;
      // Unaligned starts.
      std::string_view tail = std::string_view(data).substr(len > 3 ? 3 : 0);
      ASSERT_EQ(crc::Folded(tail), crc::Bitwise(tail)) << "len " << len;
    }
  }
}

TEST(VerifyCrc, ReportsComputedValueAndEmptySegment) {
  CrcCheck ok = VerifyCrc("123456789", 0x2F80);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.calCrc, 0x2F80u);
  EXPECT_FALSE(ok.err);

  CrcCheck bad = VerifyCrc("123456789", 0x2F81);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.calCrc, 0x2F80u);
  EXPECT_FALSE(bad.err);

  // 0xFFFF is what CalCrc gives for empty input, yet the check must fail: err tells an empty
  // segment from a plain mismatch, which leaves err unset.
  CrcCheck empty = VerifyCrc("", 0xFFFF);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.calCrc, 0u);
  ASSERT_TRUE(empty.err);
  EXPECT_EQ(empty.err->message(), "dataSegment empty");
}

}  // namespace
}  // namespace hj::protocol
