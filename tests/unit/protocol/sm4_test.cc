// HJ 212-2025 frames: SM4-encrypted data areas and the standard's example.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "station/protocol/hj212.h"
#include "test_util.h"

namespace hj::protocol {
namespace {

using testing::Frame;

// Binary mode keeps the CR LF that ends a frame; a file that can't be opened gives an empty
// string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using testing::KeyOf;
using Keys = testing::TestKeys;

class Hj2025 : public ::testing::Test {
 protected:
  void SetUp() override {
    // CorpusDir gives an empty path when the corpus is absent. GTEST_SKIP returns from SetUp at
    // once, and GoogleTest then leaves out the test body, so the tests can rely on both files
    // having been read.
    dir_ = testing::CorpusDir();
    if (dir_.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
    dir_ /= "hj212-2025";
    encrypted_ = ReadFile(dir_ / "sm4-example.bin");
    plain_ = ReadFile(dir_ / "sm4-example.plain.txt");
    // Keys are looked up by the MN in the frame's header, so this entry must use the MN that the
    // example carries.
    keys_.m["MN2025SM4DEMO"] = KeyOf("0000000000000000");
  }
  std::filesystem::path dir_;
  std::string encrypted_, plain_;
  Keys keys_;
};

TEST_F(Hj2025, CorpusFrameDecryptsToItsPlaintext) {
  // Encryption replaces bytes without adding any, so the length digits in the frame stay right in
  // both forms.
  ASSERT_EQ(encrypted_.size(), plain_.size());
  std::string out;
  ASSERT_TRUE(DecryptDataArea(encrypted_, KeyOf("0000000000000000"), out).ok());
  EXPECT_EQ(out, plain_);
  // The way back must give the very bytes of the file. `out` still holds the plaintext here, so
  // the call also has to replace its content, not append to it.
  ASSERT_TRUE(EncryptDataArea(plain_, KeyOf("0000000000000000"), out).ok());
  EXPECT_EQ(out, encrypted_);
}

TEST_F(Hj2025, EncryptedFrameParsesToTheValuesOfThePlaintext) {
  auto want = Parse(plain_);
  ASSERT_TRUE(want.ok()) << want.error().message();
  auto got = Parse(encrypted_, &keys_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const ParseResult& r = got->front();
  EXPECT_EQ(r.ID, "MN2025SM4DEMO");
  EXPECT_EQ(r.CN, "up2011");
  EXPECT_EQ(r.Time, want->front().Time);
  // The loop below only shows that the plaintext's values are present; this count is what would
  // reveal additional ones.
  ASSERT_EQ(r.Values.size(), 5u);
  for (const auto& [k, v] : want->front().Values) {
    const ParseValue* g = r.Values.Find(k);
    ASSERT_NE(g, nullptr) << k;
    EXPECT_EQ(*g, v) << k;
  }
  // SM4 works on blocks of 16 bytes, and what is left after the last whole block travels
  // unencrypted. std::get throws on another type, so these two lines also fix that readings are
  // doubles and flags are strings.
  EXPECT_EQ(std::get<double>(*r.Values.Find("a01011-Rtd")), 3.25);  // the plain tail
  EXPECT_EQ(std::get<std::string>(*r.Values.Find("a34004-Flag")), "N");
}

// Three ways to lack the key: no lookup at all, a wrong key under the right MN, and a lookup that
// doesn't know the MN. A caller sees the same kind of error for each.
TEST_F(Hj2025, WithoutTheRightKeyItIsTheUsualCrcError) {
  Keys wrong;
  wrong.m["MN2025SM4DEMO"] = KeyOf("1111111111111111");
  Keys other;
  other.m["SOMEONEELSE"] = KeyOf("0000000000000000");
  // The casts give the braced list a single element type; nullptr and pointers to Keys would not
  // deduce to one.
  for (const KeyLookup* k :
       {static_cast<const KeyLookup*>(nullptr), static_cast<const KeyLookup*>(&wrong),
        static_cast<const KeyLookup*>(&other)}) {
    auto r = Parse(encrypted_, k);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(KindOf(r.error()), FrameErrorKind::Crc);
    // Only the start and the end of the message are compared. The computed CRC between them is
    // left open, while the CRC carried by the frame is the same in all three cases.
    EXPECT_TRUE(r.error().message().starts_with("数据段CRC与报文不符:,计算("))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(",报文(2080)")) << r.error().message();
  }
}

// While a key is replaced the station may still send with the old one: both
// are tried, the new one first.
TEST_F(Hj2025, FramesOfTheReplacedKeyStillParse) {
  Keys rotated;
  rotated.m["MN2025SM4DEMO"] = KeyOf("1111111111111111");
  // With the new key alone the old frame must fail; otherwise the success after filling `previous`
  // would prove nothing.
  EXPECT_FALSE(Parse(encrypted_, &rotated).ok());
  rotated.previous["MN2025SM4DEMO"] = KeyOf("0000000000000000");
  auto r = Parse(encrypted_, &rotated);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->front().Values.size(), 5u);
  // The opposite case: both keys are on offer, and a frame under the new one must parse too.
  // TestKeys::Find puts the key from `m` at index 0 and the previous one at index 1.
  std::string byNew;
  ASSERT_TRUE(EncryptDataArea(plain_, KeyOf("1111111111111111"), byNew).ok());
  r = Parse(byNew, &rotated);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->front().Values.size(), 5u);
}

// Holding a key doesn't make encryption compulsory: the lookup that serves the encrypted frame
// must not spoil the plain one.
TEST_F(Hj2025, StationWithAKeyMaySendPlainFrames) {
  auto r = Parse(plain_, &keys_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->front().Values.size(), 5u);
}

TEST_F(Hj2025, AppendixExampleParses) {
  std::string frame = ReadFile(dir_ / "appendix-example.txt");
  // Catches a corpus file whose line ending was converted, before the parser is blamed for it.
  ASSERT_TRUE(frame.ends_with("\r\n"));
  auto r = Parse(frame);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->front().ID, "010000A8900016F000169DC0");
  EXPECT_EQ(r->front().CN, "up1011");
  // A frame without values is still a success with one result, not an error or an empty list.
  EXPECT_TRUE(r->front().Values.empty());
  FrameHeader h = PeekHeader(frame);
  // 9 is binary 1001: the 8 makes it a 2025 frame, as with 8 and 11 but not 4 and 5 in the flags
  // test below, and the lowest bit asks for an answer.
  EXPECT_EQ(h.Flag, 9);
  EXPECT_TRUE(Is2025(h.Flag));
  EXPECT_TRUE(AnswerWanted(h.Flag));
  EXPECT_EQ(h.QN, "20240601085857223");
  EXPECT_EQ(h.PW, "123456");
  EXPECT_EQ(h.ST, 32);
  EXPECT_EQ(h.STText, "32");
}

// Flags of both versions and the re-upload field RF=1 give the same values.
TEST(Hj2025Flags, VersionBitsAndReuploadDoNotChangeTheValues) {
  const std::string cp = "CP=&&DataTime=20240101120000;a01012-Rtd=12.5,a01012-Flag=N&&";
  for (std::string_view header :
       {"Flag=4;", "Flag=5;", "Flag=8;", "Flag=9;", "Flag=11;", "Flag=9;RF=1;"}) {
    const std::string seg =
        fmt::format("QN=20240101120000000;ST=22;CN=2011;PW=1;MN=M1;{}{}", header, cp);
    auto r = Parse(Frame(seg));
    ASSERT_TRUE(r.ok()) << header;
    EXPECT_EQ(r->front().Values.size(), 2u) << header;
    // DataTime is read as UTC+8: 12:00 on 2024-01-01 there is 04:00 UTC, which is 1704081600
    // seconds or this many milliseconds.
    EXPECT_EQ(r->front().Time, 1704081600000) << header;
  }
  EXPECT_FALSE(Is2025(4));
  EXPECT_FALSE(Is2025(5));
  EXPECT_TRUE(Is2025(8));
  EXPECT_TRUE(Is2025(11));
}

// The CRC carries only eight bits between bytes: over a ciphertext it often
// equals the one over the plaintext. Such frames are decrypted all the same.
TEST(Hj2025Sm4, EveryEncryptedFrameParsesAlsoWhenItsCiphertextCrcMatches) {
  Keys keys;
  keys.m["M1"] = KeyOf("0123456789abcdef");
  int crcMatched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string cp = "DataTime=20240101120000";
    // Codes run from a01000 to a01014, so no value overwrites another and 15 must come out. For i
    // = 2 and v = 3 the text is ";a01003-Rtd=5.3".
    for (int v = 0; v < 15; ++v) cp += fmt::format(";a0{}-Rtd={}.{}", 1000 + v, i + v, v);
    const std::string seg =
        fmt::format("QN={};ST=22;CN=2011;PW=1;MN=M1;Flag=9;CP=&&{}&&", 1000 + i, cp);
    const std::string plain = Frame(seg);
    std::string enc;
    ASSERT_TRUE(EncryptDataArea(plain, keys.m["M1"], enc).ok());
    // Cuts out the segment as CalCrc sees it: 6 bytes go in front ("##" and four digits) and 6 at
    // the end (four CRC digits, CR, LF), 12 in all. The frame keeps the CRC of its plaintext, so
    // equality here means the ciphertext passes the check as well.
    crcMatched += CalCrc(std::string_view(enc).substr(6, enc.size() - 12)) == CalCrc(seg);
    auto r = Parse(enc, &keys);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    ASSERT_EQ(r->front().Values.size(), 15u) << i;
  }
  EXPECT_GT(crcMatched, 0);  // the case this guards against does occur
}

TEST(Hj2025Sm4, FrameWithoutDataAreaIsRefused) {
  std::string out;
  EXPECT_FALSE(DecryptDataArea(Frame("QN=1;MN=M1;Flag=9"), KeyOf("0000000000000000"), out).ok());
  // A data area shorter than one block stays as it is.
  const std::string f = Frame("QN=1;MN=M1;Flag=9;CP=&&a=1&&");
  // "a=1" has 3 bytes, less than a block of 16. That is a success with an unchanged copy, unlike
  // the missing data area above.
  ASSERT_TRUE(DecryptDataArea(f, KeyOf("0000000000000000"), out).ok());
  EXPECT_EQ(out, f);
}

}  // namespace
}  // namespace hj::protocol
