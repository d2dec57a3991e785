// Real station traffic through the reader and Parse: every frame must come
// out, nothing may crash, and almost every real frame must parse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "station/protocol/hj212.h"
#include "test_util.h"

namespace hj::protocol {
namespace {

std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::string text;
  if (p.extension() == ".gz") {
    gzFile f = gzopen(p.c_str(), "rb");
    EXPECT_NE(f, nullptr) << p;
    if (!f) return {};
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, n);
    gzclose(f);
  } else {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

std::size_t LinesWithHeader(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find("##") != std::string::npos;
  return n;
}

struct Counts {
  std::size_t frames = 0, ok = 0, failed = 0;
  std::map<FrameErrorKind, std::size_t> byKind;
};

// The lines, each with CR LF, as one stream read in chunks of `chunk` bytes.
Counts RunStream(const std::vector<std::string>& lines, std::size_t chunk) {
  std::string stream;
  for (const auto& l : lines) stream += l + "\r\n";
  Counts c;
  FrameReader r(4096);
  std::size_t off = 0;
  for (;;) {
    auto step = r.Next();
    if (step.state == FrameReader::State::Frame) {
      ++c.frames;
      auto res = Parse(std::string(step.frame));
      if (res.ok()) {
        ++c.ok;
        EXPECT_EQ(res->size(), 1u);
      } else {
        ++c.failed;
        ++c.byKind[KindOf(res.error())];
      }
      continue;
    }
    if (step.state == FrameReader::State::Finished) {
      EXPECT_FALSE(step.err) << step.err->message();
      break;
    }
    if (off == stream.size()) {
      r.SetEof();
      continue;
    }
    std::size_t n = std::min({chunk, r.SpaceSize(), stream.size() - off});
    std::memcpy(r.SpaceData(), stream.data() + off, n);
    r.Commit(n);
    off += n;
  }
  return c;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::CorpusDir();
    if (dir_.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
    // Every 17-digit DataTime logs an error; keep them out of the test output.
    logs_ = testing::LogSink::Install();
    setenv("TZ", "Asia/Shanghai", 1);
    ReloadLocalTimeZone();
  }
  std::filesystem::path dir_;
  std::shared_ptr<testing::LogSink> logs_;
};

TEST_F(CorpusTest, SampleFrames) {
  auto lines = ReadLines(dir_ / "sample-frames.txt");
  ASSERT_GT(lines.size(), 10u);
  Counts c = RunStream(lines, 1460);
  EXPECT_EQ(c.frames, LinesWithHeader(lines));
  EXPECT_GT(c.ok, lines.size() / 2);
  EXPECT_GT(c.failed, 0u);  // some carry wrong CRCs or lengths on purpose
  EXPECT_EQ(RunStream(lines, 1).ok, c.ok);
}

TEST_F(CorpusTest, StationTraffic) {
  for (const char* name :
       {"station-traffic-2016-08-24-00.txt.gz", "station-traffic-2016-08-24-12.txt.gz",
        "station-traffic-2016-08-24-18.txt.gz"}) {
    SCOPED_TRACE(name);
    auto lines = ReadLines(dir_ / name);
    ASSERT_GT(lines.size(), 5000u);
    Counts c = RunStream(lines, 1460);
    // A line with no "##" (a few damaged ones) is consumed with the next frame.
    EXPECT_EQ(c.frames, LinesWithHeader(lines));
    EXPECT_GE(c.ok * 1000, c.frames * 995) << "ok " << c.ok << " failed " << c.failed;
    EXPECT_EQ(c.byKind[FrameErrorKind::Malformed], 0u);
    EXPECT_EQ(RunStream(lines, 4096).ok, c.ok);
  }
  // The 17-digit DataTime of this traffic is rejected and logged.
  std::size_t timeErrors = 0;
  for (const auto& m : logs_->Messages()) timeErrors += m.starts_with("解析DataTime错误,");
  EXPECT_GT(timeErrors, 1000u);
}

}  // namespace
}  // namespace hj::protocol
