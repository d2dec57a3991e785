#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "station/protocol/hj212.h"
#include "test_util.h"

namespace hj::protocol {
namespace {

using testing::Frame;

TEST(Split, Table) {
  struct Case {
    std::string_view data;
    std::size_t advance;
    std::optional<std::string_view> token;
  } cases[] = {
      {"", 0, std::nullopt},
      {"abc\r\n", 0, std::nullopt},         // CR LF without a header ends nothing
      {"##QN=1;CP=&&&&", 0, std::nullopt},  // no CR LF yet
      {"#\r\n#", 0, std::nullopt},          // a single # is no header
      {"##\r\n", 4, "##\r\n"},
      {"junk##ab\r\nnext", 10, "##ab\r\n"},  // garbage goes with the frame
      {"\r\n##ab\r\n", 8, "##ab\r\n"},
      {"##a##b\r\n##c\r\n", 8, "##a##b\r\n"},  // a second ## does not restart
      {"##a\r\r\n", 6, "##a\r\r\n"},
  };
  for (const auto& c : cases) {
    for (bool eof : {false, true}) {
      SplitResult r = Split(c.data, eof);
      EXPECT_EQ(r.advance, c.advance) << c.data;
      EXPECT_EQ(r.token, c.token) << c.data;
    }
  }
}

struct RunResult {
  std::vector<std::string> frames;
  bool finished = false;
  std::optional<Error> err;
  std::size_t maxBuffered = 0;
  std::vector<std::size_t> capacities;  // every distinct capacity in order
};

// Feeds `chunks` as successive reads (a read takes what fits, like a socket),
// then ends the stream with `end` (nullopt: clean end of stream).
RunResult Feed(FrameReader& r, const std::vector<std::string>& chunks,
               std::optional<Error> end = std::nullopt, bool close = true) {
  RunResult out;
  out.capacities.push_back(r.Capacity());
  std::size_t ci = 0, off = 0;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    auto step = r.Next();
    out.maxBuffered = std::max(out.maxBuffered, r.Buffered());
    if (r.Capacity() != out.capacities.back()) out.capacities.push_back(r.Capacity());
    if (step.state == FrameReader::State::Frame) {
      out.frames.emplace_back(step.frame);
      continue;
    }
    if (step.state == FrameReader::State::Finished) {
      out.finished = true;
      out.err = step.err;
      return out;
    }
    if (ci == chunks.size()) {
      if (!close) return out;
      if (end)
        r.SetError(*end);
      else
        r.SetEof();
      continue;
    }
    EXPECT_GT(r.SpaceSize(), 0u);
    std::size_t n = std::min(r.SpaceSize(), chunks[ci].size() - off);
    std::memcpy(r.SpaceData(), chunks[ci].data() + off, n);
    r.Commit(n);
    off += n;
    if (off == chunks[ci].size()) ++ci, off = 0;
  }
  ADD_FAILURE() << "reader made no progress";
  return out;
}

const std::string kSeg =
    "QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&DataTime=20240101120000;"
    "a01012-Rtd=12.5,a01012-Flag=N&&";

TEST(FrameReader, DeliversEveryFrameOfOneRead) {
  FrameReader r(4096);
  std::string f = Frame(kSeg);
  auto res = Feed(r, {f + f});
  EXPECT_EQ(res.frames, (std::vector<std::string>{f, f}));
  EXPECT_TRUE(res.finished);
  EXPECT_FALSE(res.err);
}

TEST(FrameReader, FrameAcrossThreeReadsComesWithItsCrLf) {
  FrameReader r(4096);
  std::string f = Frame(kSeg);
  std::vector<std::string> parts = {f.substr(0, 30), f.substr(30, f.size() - 31),
                                    f.substr(f.size() - 1)};
  auto first = Feed(r, {parts[0], parts[1]}, std::nullopt, /*close=*/false);
  EXPECT_TRUE(first.frames.empty());
  EXPECT_FALSE(first.finished);
  auto rest = Feed(r, {parts[2]});
  EXPECT_EQ(rest.frames, std::vector<std::string>{f});
}

TEST(FrameReader, DropsGarbageAndTrailingPartialFrame) {
  FrameReader r(4096);
  std::string f = Frame(kSeg);
  auto res = Feed(r, {"\r\nnoise#x" + f + "##\r\n" + "xx##partial"});
  EXPECT_EQ(res.frames, (std::vector<std::string>{f, "##\r\n"}));
  EXPECT_TRUE(res.finished);
  EXPECT_FALSE(res.err);  // a clean end; the partial frame is dropped silently
}

TEST(FrameReader, ReadErrorEndsAfterBufferedFrames) {
  FrameReader r(4096);
  std::string f = Frame(kSeg);
  auto res = Feed(r, {f + f + "##half"}, Error("connection reset by peer"));
  EXPECT_EQ(res.frames.size(), 2u);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "connection reset by peer");
  // Finished stays finished.
  auto again = r.Next();
  EXPECT_EQ(again.state, FrameReader::State::Finished);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->message(), "connection reset by peer");
}

// A frame of `n` bytes (header, filler, CR LF).
std::string FrameOfSize(std::size_t n, std::size_t garbage = 0) {
  return std::string(garbage, 'g') + "##" + std::string(n - 4, 'x') + "\r\n";
}

TEST(FrameReader, BufferLimit) {
  struct Case {
    std::size_t M;
    std::string input;
    bool tooLong;
    std::vector<std::size_t> capacities;
  } cases[] = {
      {4096, FrameOfSize(4096), false, {1024, 2048, 4096}},
      {4096, FrameOfSize(4097), true, {1024, 2048, 4096}},
      // Stray bytes in front of the header are dropped before the buffer grows.
      {4096, FrameOfSize(4090, 7), false, {1024, 2048, 4096}},
      {4096, FrameOfSize(4096, 3000), false, {1024, 2048, 4096}},
      {4096, "##" + std::string(5000, 'z'), true, {1024, 2048, 4096}},  // never a CR LF
      {3000, FrameOfSize(3000), false, {1024, 2048, 3000}},
      {3000, FrameOfSize(3001), true, {1024, 2048, 3000}},
      {100, FrameOfSize(1024), false, {1024}},
      {100, FrameOfSize(1025), true, {1024}},
      {0, FrameOfSize(1025), true, {1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "M=" << c.M << " input=" << c.input.size());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{700}, c.input.size()}) {
      FrameReader r(c.M);
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < c.input.size(); i += chunk)
        chunks.push_back(c.input.substr(i, chunk));
      auto res = Feed(r, chunks);
      EXPECT_TRUE(res.finished);
      EXPECT_LE(res.maxBuffered, std::max<std::size_t>(c.M, 1024));
      EXPECT_EQ(res.capacities, c.capacities);
      if (c.tooLong) {
        EXPECT_TRUE(res.frames.empty());
        ASSERT_TRUE(res.err);
        EXPECT_EQ(res.err->message(), kFrameTooLong);
        EXPECT_EQ(r.SpaceSize(), 0u);
      } else {
        EXPECT_FALSE(res.err);
        EXPECT_EQ(res.frames.size(), 1u);
      }
    }
  }
}

// Small frames after a large consumed one keep working: consumed bytes make
// room before the buffer grows.
TEST(FrameReader, LongStreamOfFramesStaysWithinLimit) {
  FrameReader r(4096);
  std::string f = Frame(kSeg);
  std::string stream;
  for (int i = 0; i < 500; ++i) stream += (i % 7 == 0 ? "\r\n" : "") + f;
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < stream.size(); i += 333) chunks.push_back(stream.substr(i, 333));
  auto res = Feed(r, chunks);
  EXPECT_EQ(res.frames.size(), 500u);
  EXPECT_FALSE(res.err);
  EXPECT_LE(res.maxBuffered, 4096u);
}

// A buffer grown for a long frame is given back only once it holds nothing;
// the reader then goes on from its first buffer.
TEST(FrameReader, ShrinkGivesBackAGrownBufferOnceEmpty) {
  FrameReader r(4096);
  std::string big = FrameOfSize(3000);
  Feed(r, {big.substr(0, 2500)}, std::nullopt, /*close=*/false);
  EXPECT_EQ(r.Capacity(), 4096u);
  r.Shrink();  // holds an unfinished frame: kept
  EXPECT_EQ(r.Capacity(), 4096u);
  EXPECT_EQ(r.Buffered(), 2500u);
  auto rest = Feed(r, {big.substr(2500)}, std::nullopt, /*close=*/false);
  EXPECT_EQ(rest.frames, std::vector<std::string>{big});
  r.Shrink();
  EXPECT_EQ(r.Capacity(), 1024u);
  std::string f = Frame(kSeg);
  auto after = Feed(r, {f + big});
  EXPECT_EQ(after.frames, (std::vector<std::string>{f, big}));
  EXPECT_FALSE(after.err);
}

TEST(FrameReader, SameFramesForEveryChunking) {
  const std::vector<std::string> want = {
      Frame(kSeg), Frame("QN=1;ST=32;CN=9015;PW=123456;MN=X;Flag=4;CP=&&&&"), "##\r\n",
      Frame("ST=91;CN=2051;MN=88888880000001;CP=&&DataTime=20160824003817;a01-Avg=1.5&&")};
  std::string stream =
      "lead-in\r\n" + want[0] + want[1] + "#x" + want[2] + "noise" + want[3] + "##tail";

  auto check = [&](const std::vector<std::string>& chunks, const std::string& what) {
    FrameReader r(4096);
    auto res = Feed(r, chunks);
    EXPECT_EQ(res.frames, want) << what;
    EXPECT_FALSE(res.err) << what;
  };
  // One byte per read.
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  check(bytes, "byte at a time");
  // Every split offset into two reads.
  for (std::size_t k = 0; k <= stream.size(); ++k)
    check({stream.substr(0, k), stream.substr(k)}, "split at " + std::to_string(k));
  // Random chunkings.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < stream.size();) {
      std::size_t n = 1 + rng() % 64;
      chunks.push_back(stream.substr(i, n));
      i += n;
    }
    check(chunks, "random round " + std::to_string(round));
  }
}

// Encrypted data areas may hold CR LF: for a station with a key the frame its
// length digits declare is taken when the bytes up to the first CR LF are no
// frame by themselves and the declared one checks.
TEST(Split, DeclaredLengthOutlastsACrLfInTheDataAreaOfAStationWithAKey) {
  testing::TestKeys keys;
  keys.m["M1"] = testing::KeyOf("0123456789abcdef");
  // The first value whose frame's ciphertext holds a CR LF.
  std::string inner, plain;
  for (int qn = 0; inner.empty(); ++qn) {
    plain =
        Frame(fmt::format("QN=1;MN=M1;Flag=9;CP=&&a01012-Rtd={};DataTime=20240101120000&&", qn));
    std::string enc;
    ASSERT_TRUE(EncryptDataArea(plain, keys.m["M1"], enc).ok());
    if (enc.find("\r\n") < enc.size() - 2) inner = enc;
  }
  const std::string next = Frame(kSeg);
  const std::string firstCut = inner.substr(0, inner.find("\r\n") + 2);
  const std::size_t all = static_cast<std::size_t>(-1);

  // Split alone: waits for the declared bytes, then takes them; at the end of
  // the stream a frame that never completed is cut at its first CR LF.
  EXPECT_FALSE(Split(inner.substr(0, inner.size() - 1), false, all, &keys).token);
  EXPECT_EQ(Split(inner.substr(0, inner.size() - 1), true, all, &keys).token, firstCut);
  EXPECT_EQ(Split(inner + next, false, all, &keys).token, inner);
  // A declared frame beyond the limit is not waited for.
  EXPECT_EQ(Split(inner.substr(0, inner.size() - 1), false, inner.size() - 1, &keys).token,
            firstCut);
  // Without a key the frame ends at its first CR LF; a plain data area never
  // holds one.
  EXPECT_EQ(Split(inner + next, false).token, firstCut);
  EXPECT_EQ(Split(inner.substr(0, inner.size() - 1), false).token, firstCut);
  const std::string plainCrLf = Frame("QN=1;MN=M1;Flag=9;CP=&&ab\r\ncd&&");
  EXPECT_EQ(Split(plainCrLf + next, false, all, &keys).token,
            plainCrLf.substr(0, plainCrLf.find("\r\n") + 2));

  // Frames are cut as before: at the first CR LF when its CRC matches (length
  // digits wrong), or when the declared end is no CR LF.
  std::string wrongLength = next;
  wrongLength.replace(2, 4, "0999");
  EXPECT_EQ(Split(wrongLength, false, all, &keys).token, wrongLength);
  std::string bothWrong = wrongLength;
  bothWrong.replace(bothWrong.size() - 6, 4, "0000");
  EXPECT_EQ(Split(bothWrong + std::string(2000, 'x'), false, all, &keys).token, bothWrong);
  std::string shorter = next;
  shorter.replace(2, 4, "0010");
  EXPECT_EQ(Split(shorter + next, false, all, &keys).token, shorter);

  // Through the reader, byte by byte and at every split offset.
  const std::string stream = inner + next + inner;
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  FrameReader r(4096, &keys);
  EXPECT_EQ(Feed(r, bytes).frames, (std::vector<std::string>{inner, next, inner}));
  for (std::size_t k = 0; k <= stream.size(); ++k) {
    FrameReader rk(4096, &keys);
    EXPECT_EQ(Feed(rk, {stream.substr(0, k), stream.substr(k)}).frames,
              (std::vector<std::string>{inner, next, inner}))
        << k;
  }
}

std::string ReadCorpus(const std::string& name) {
  std::ifstream f(testing::CorpusDir() / "hj212-2025" / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Streams of frames as stations send them, each fed byte by byte, at every
// split into two reads and in one read. Every frame must come out as soon
// as its bytes are there: the cases are fed without ending the stream, so a
// frame the reader would only give up at the end of the stream (or at the
// frame timeout) is missing.
TEST(FrameStreams, Table) {
  const std::string a = Frame(kSeg);
  const std::string b = Frame(
      "QN=20160824003817000;ST=32;CN=2011;PW=123456;MN=88888880000001;Flag=4;CP=&&"
      "DataTime=20160824003817;a01-Rtd=1.5&&");
  const std::string c = Frame("QN=1;ST=32;CN=9015;PW=123456;MN=STATION01;Flag=4;CP=&&&&");
  // A frame with a bad CRC whose length digits declare a frame that ends on
  // the CR LF of `b`, the frame behind it.
  std::string liar = a;
  liar.replace(liar.size() - 6, 4, "0000");
  liar.replace(2, 4, fmt::format("{:04d}", liar.size() + b.size() - 12));
  // The same from a station with a key.
  std::string keyedLiar =
      Frame("QN=2;ST=22;CN=2011;PW=1;MN=M1;Flag=9;CP=&&DataTime=20240101120000;a01012-Rtd=1&&");
  keyedLiar.replace(keyedLiar.size() - 6, 4, "0000");
  keyedLiar.replace(2, 4, fmt::format("{:04d}", keyedLiar.size() + b.size() - 12));
  // A frame cut short by the station (its tail lost), as the real capture
  // holds a few.
  const std::string truncated = a.substr(0, 70) + "\r\n";

  testing::TestKeys keys;
  keys.m["M1"] = testing::KeyOf("0123456789abcdef");
  keys.m["MN2025SM4DEMO"] = testing::KeyOf("0000000000000000");
  testing::TestKeys rotated;  // a new key in use, the corpus frame's key before it
  rotated.m["MN2025SM4DEMO"] = testing::KeyOf("1111111111111111");
  rotated.previous["MN2025SM4DEMO"] = testing::KeyOf("0000000000000000");

  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
    const KeyLookup* keys = nullptr;
  };
  std::vector<Case> cases = {
      {"lying length", liar + b + c, {liar, b, c}},
      {"lying length, keys of others", liar + b + c, {liar, b, c}, &keys},
      {"lying length, station with a key", keyedLiar + b + c, {keyedLiar, b, c}, &keys},
      {"truncated frame", a + truncated + b, {a, truncated, b}},
      {"truncated frame last", a + truncated, {a, truncated}},
      {"truncated frame, keys", truncated + b, {truncated, b}, &keys},
      {"keep-alive text", "DTU-ALIVE\r\n" + a + "+++AT\r\n" + b + "ping", {a, b}},
      {"stray #", "#" + a + "#" + b, {a, b}},
      {"stray ## and #", "##" + a + "###" + b + "#\r\n" + c, {a, b, c}},
      {"header without frame", "##0115QN=2024" + a + "##junk" + b, {a, b}},
      {"## inside a frame", "##a##b\r\n" + a, {"##a##b\r\n", a}},
  };
  if (!testing::CorpusDir().empty()) {
    const std::string enc = ReadCorpus("sm4-example.bin");
    const std::string firstCut = enc.substr(0, enc.find("\r\n") + 2);
    cases.push_back({"encrypted with CR LF", enc + a + enc, {enc, a, enc}, &keys});
    cases.push_back({"encrypted, rotated key", enc + a + enc, {enc, a, enc}, &rotated});
    cases.push_back({"encrypted after a stray #", "#" + enc + "#" + a, {enc, a}, &keys});
    cases.push_back({"encrypted cut short", firstCut + a + b, {firstCut, a, b}, &keys});
    cases.push_back({"encrypted without key", enc + a, {firstCut, a}});
  }
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto run = [&](const std::vector<std::string>& chunks, const std::string& how) {
      FrameReader r(4096, t.keys);
      auto open = Feed(r, chunks, std::nullopt, /*close=*/false);
      EXPECT_EQ(open.frames, t.want) << how;
      auto rest = Feed(r, {});
      EXPECT_TRUE(rest.frames.empty()) << how;
      EXPECT_FALSE(rest.err) << how;
    };
    std::vector<std::string> bytes;
    for (char ch : t.stream) bytes.emplace_back(1, ch);
    run(bytes, "byte at a time");
    run({t.stream}, "one read");
    for (std::size_t k = 1; k < t.stream.size(); ++k)
      run({t.stream.substr(0, k), t.stream.substr(k)}, "split at " + std::to_string(k));
  }
}

// Bytes that begin no frame are dropped at once: they never count as an
// unfinished frame (whose clock ends the connection) nor fill the buffer.
TEST(FrameReader, BytesBeforeAHeaderHoldNothing) {
  FrameReader r(4096);
  Feed(r, {"DTU-ALIVE\r\n"}, std::nullopt, /*close=*/false);
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_EQ(r.Unfinished(), 0u);
  Feed(r, {"x#"}, std::nullopt, /*close=*/false);
  EXPECT_EQ(r.Buffered(), 1u);  // may be the first "#" of a header
  EXPECT_EQ(r.Unfinished(), 0u);
  Feed(r, {"#00"}, std::nullopt, /*close=*/false);
  EXPECT_EQ(r.Unfinished(), 4u);
  FrameReader big(4096);
  auto res = Feed(big, {std::string(100000, 'z')});
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.capacities, std::vector<std::size_t>{1024});
}

TEST(FrameReader, CorpusEncryptedFrameByteByByte) {
  const auto dir = testing::CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
  std::ifstream f(dir / "hj212-2025" / "sm4-example.bin", std::ios::binary);
  const std::string frame((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_NE(frame.find("\r\n"), frame.size() - 2);  // its ciphertext holds a CR LF
  testing::TestKeys keys;
  keys.m["MN2025SM4DEMO"] = testing::KeyOf("0000000000000000");
  std::vector<std::string> bytes;
  for (char ch : frame) bytes.emplace_back(1, ch);
  FrameReader r(100, &keys);  // the limit is then 1024 bytes
  auto res = Feed(r, bytes);
  EXPECT_EQ(res.frames, std::vector<std::string>{frame});
  EXPECT_FALSE(res.err);
}

}  // namespace
}  // namespace hj::protocol
