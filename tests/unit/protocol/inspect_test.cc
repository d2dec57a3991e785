// hj212-inspect end to end: the built tool on files, its JSON lines and its
// exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace hj::protocol {
namespace {

using testing::Frame;

// Each test gets its own scratch directory, made in SetUp and deleted with its contents in
// TearDown. Run() reuses the names "in" and "out" there, so a second run in one test overwrites
// the files of the first.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hj212-inspect-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the tool on `input` with `args`; returns the exit status and the
  // standard output lines.
  std::pair<int, std::vector<std::string>> Run(const std::string& input, const std::string& args) {
    const auto in = dir_ / "in", out = dir_ / "out";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it. Binary mode keeps the "\r\n" frame ends as they are.
    std::ofstream(in, std::ios::binary) << input;
    // TZ is set for this one command only. The expected "time" values depend on it: 12:00 at
    // +08:00 is 1704081600000.
    const std::string cmd = std::string("TZ=Asia/Shanghai ") + HJ212_INSPECT + " " + args + " " +
                            in.string() + " >" + out.string() + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::ifstream o(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(o, l);) lines.push_back(l);
    // A shell that did not exit normally gives -1, a status no test here expects.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, lines};
  }

  std::filesystem::path dir_;
};

// The values come back sorted by key, not in packet order, and -inf is printed as null because
// JSON has no infinity.
const std::string kSeg =
    "QN=20240101120000000;ST=22;CN=2011;MN=STATION01;Flag=4;CP=&&DataTime=20240101120000;"
    "a01012-Rtd=12.5,a01012-Flag=N;a01011-Rtd=-inf&&";

// Takes the bytes as unsigned char, so that values from 0x80 up format as two digits. Blanks and
// newlines are mixed in to show that --hex accepts both. The size tested is the length before the
// current byte, a multiple of 3: it first leaves 38 at 78, so the 27th byte is the first one
// followed by a newline.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += fmt::format("{:02x}", c) + (out.size() % 40 == 38 ? "\n" : " ");
  return out;
}

// The leading noise and the unfinished tail give no output line, while the complete but empty
// frame gives an error line. The good frame is still printed although the exit status is 1.
TEST_F(InspectTest, FramesParsedAndRejected) {
  const std::string input = "noise" + Frame(kSeg) + "##0000FFFF\r\n##partial";
  const std::vector<std::string> want = {
      R"({"ok":true,"mn":"STATION01","cn":"up2011","time":1704081600000,)"
      R"("values":{"a01011-Rtd":null,"a01012-Flag":"N","a01012-Rtd":12.5}})",
      R"({"ok":false,"error":"计算数据段CRC报错:dataSegment empty"})"};
  EXPECT_EQ(Run(input, ""), std::make_pair(1, want));
  EXPECT_EQ(Run(Hex(input), "--hex"), std::make_pair(1, want));
  EXPECT_EQ(Run(Frame(kSeg) + Frame(kSeg), "").first, 0);
  EXPECT_EQ(Run("", ""), std::make_pair(0, std::vector<std::string>{}));
}

// Two of the frames are written out with literal lengths and checksums, so they do not depend on
// Frame(). The data packet at the end is printed with time and values instead of the command
// fields. ExeRtn=77 has no known meaning, yet it is not an error: the status stays 0.
TEST_F(InspectTest, CommandsAndAnswersShowTheirCodes) {
  const std::string mn = "MN=010000A8900016F000169DC0;";
  const std::string qn = "QN=20160801085857223;";
  const std::string input =
      "##0134" + qn + "ST=32;CN=2051;PW=100000;" + mn +
      "Flag=5;CP=&&BeginTime=20160801000000;EndTime=20160801235959&&5500\r\n" +  // notes
      Frame(qn + "ST=91;CN=9011;PW=100000;" + mn + "Flag=4;CP=&&QnRtn=3&&") +
      Frame(qn + "ST=91;CN=9012;PW=100000;" + mn + "Flag=4;CP=&&ExeRtn=100&&") +
      Frame(qn + "ST=91;CN=9012;PW=100000;" + mn + "Flag=4;CP=&&ExeRtn=77&&") +
      Frame(qn + "ST=32;CN=1012;PW=100000;" + mn + "Flag=9;CP=&&SystemTime=20160801085857&&") +
      "##0087QN=20240601085857223;ST=32;CN=1011;PW=123456;" + mn + "Flag=9;CP=&&&&2200\r\n" +
      Frame(kSeg);
  const std::string head = R"({"ok":true,"mn":"010000A8900016F000169DC0","cn":)";
  const std::vector<std::string> want = {
      head + R"("up2051","qn":"20160801085857223","st":32,"flag":5,"command":)"
             R"("minute data history","cp":{"BeginTime":"20160801000000",)"
             R"("EndTime":"20160801235959"}})",
      head + R"("up9011","qn":"20160801085857223","st":91,"flag":4,"command":)"
             R"("request answer","cp":{"QnRtn":"3"},"qnRtn":3,"meaning":"PW error"})",
      head + R"("up9012","qn":"20160801085857223","st":91,"flag":4,"command":)"
             R"("execution result","cp":{"ExeRtn":"100"},"exeRtn":100,"meaning":"no data"})",
      head + R"("up9012","qn":"20160801085857223","st":91,"flag":4,"command":)"
             R"("execution result","cp":{"ExeRtn":"77"},"exeRtn":77,"meaning":"unknown code"})",
      head + R"("up1012","qn":"20160801085857223","st":32,"flag":9,"command":)"
             R"("set station time","cp":{"SystemTime":"20160801085857"}})",
      head + R"("up1011","qn":"20240601085857223","st":32,"flag":9,"command":)"
             R"("station time","cp":{}})",
      R"({"ok":true,"mn":"STATION01","cn":"up2011","time":1704081600000,)"
      R"("values":{"a01011-Rtd":null,"a01012-Flag":"N","a01012-Rtd":12.5}})"};
  EXPECT_EQ(Run(input, ""), std::make_pair(0, want));
}

TEST_F(InspectTest, ReaderErrorsAreFatal) {
  EXPECT_EQ(Run("##" + std::string(3000, 'x'), "--buffer-size 2048"),
            std::make_pair(1, std::vector<std::string>{
                                  R"({"ok":false,"error":"frame too long","fatal":true})"}));
  // The limit counts from 1024 up: a 1500-byte frame needs M >= 1500.
  const std::string big = Frame("MN=B;CP=&&a-Flag=" + std::string(1480, 'f') + "&&");
  // The segment is 17 + 1480 + 2 = 1499 bytes before framing, so it exceeds the floor of 1024 that
  // a request for 100 ends up with, but fits in 1600.
  EXPECT_EQ(Run(big, "--buffer-size 100").second.back(),
            R"({"ok":false,"error":"frame too long","fatal":true})");
  EXPECT_EQ(Run(big, "--buffer-size 1600").first, 0);
  // "2323" decodes to "##", so the bad digit comes after the start of a frame.
  auto bad = Run("2323zz", "--hex");
  EXPECT_EQ(bad.first, 1);
  ASSERT_EQ(bad.second.size(), 1u);
  EXPECT_NE(bad.second[0].find(R"("fatal":true)"), std::string::npos);
  // Frames decoded before the invalid digit are printed, then the error.
  auto late = Run(Hex(Frame(kSeg)) + " zz", "--hex");
  EXPECT_EQ(late.first, 1);
  ASSERT_EQ(late.second.size(), 2u);
  EXPECT_NE(late.second[0].find(R"("ok":true,"mn":"STATION01")"), std::string::npos);
  EXPECT_NE(late.second[1].find("invalid hex digit"), std::string::npos);
}

}  // namespace
}  // namespace hj::protocol
