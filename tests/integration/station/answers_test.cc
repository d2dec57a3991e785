// Answers to stations (CN 9014 / 9013) and retransmitted frames, over real
// loopback connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "station/keys/key_store.h"
#include "station/model/merge_config.h"
#include "station/server/tcp_server.h"
#include "station_support.h"

namespace hj::station {
namespace {

using namespace testing;
namespace fs = std::filesystem;

fs::path Corpus2025() {
  const char* e = std::getenv("HJ_CORPUS_DIR");
  fs::path p = fs::path(e && *e ? e : "/work/shared/corpus") / "hj212-2025";
  return fs::exists(p / "sm4-example.bin") ? p : fs::path();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An upload of MN with the given QN, CN and Flag.
std::string Upload(std::string_view qn, std::string_view mn, int flag, std::string_view cn = "2011",
                   std::string_view values = "a01012-Rtd=12.5") {
  return Frame(
      fmt::format("QN={};ST=22;CN={};PW=123456;MN={};Flag={};CP=&&DataTime=20240101120000;{}&&", qn,
                  cn, mn, flag, values));
}

// The answer expected for an upload, written out independently of the code.
std::string Answer(std::string_view qn, std::string_view mn, int flag,
                   std::string_view cn = "9014") {
  return Frame(fmt::format("QN={};ST=91;CN={};PW=123456;MN={};Flag={};CP=&&&&", qn, cn, mn, flag));
}

class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = CaptureLogs(log::InfoLevel);
    char tmpl[] = "/tmp/hj-answers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const fs::path keyFile = dir / "keys.yaml";
    std::ofstream(keyFile) << "MN2025SM4DEMO: \"0000000000000000\"\n";
    ::chmod(keyFile.c_str(), 0600);
    ASSERT_TRUE(StationKeys().Load(keyFile.string()).ok());
    options.reply = true;
  }
  void TearDown() override {
    if (server) server->stop();
    EXPECT_TRUE(WaitQuiet());
    EXPECT_TRUE(StationKeys().Load("").ok());
    fs::remove_all(dir);
  }
  // Devices M1, M2 (tag a01012 for CN 2011 and 2061), Z13401000010301 (CN
  // 2061) and MN2025SM4DEMO (CN 2011).
  void Start() {
    nlohmann::json tags = {TagJson("temp", "a01012"), TagJson("so2", "a34004"),
                           TagJson("temp_avg", "a01012", "Avg", "up2061")};
    Table t;
    ASSERT_TRUE(
        Decode(TableJson("tbl", tags,
                         {DeviceJson("D1", "M1"), DeviceJson("D2", "M2"),
                          DeviceJson("D3", "Z13401000010301"), DeviceJson("D4", "MN2025SM4DEMO")}),
               "table", t)
            .ok());
    mgr = DeviceMgr::NewDeviceMgr(ctx, mergeConfig(std::move(t)).Devices);
    server = TcpServer::newTcpServer(ctx, mgr, &app, options).value();
    ASSERT_TRUE(server->start(0, 4096).ok());
    port = server->ListeningPort();
  }
  std::vector<nlohmann::json> Complaints() const {
    std::vector<nlohmann::json> out;
    for (auto& r : logs->Records())
      if (r["level"] == "WARN" || r["level"] == "ERROR") out.push_back(r);
    return out;
  }

  Context ctx = Context().WithModule("启动驱动").WithGroup("grp");
  std::shared_ptr<LogCapture> logs;
  RecordingApp app;
  StationOptions options;
  std::shared_ptr<DeviceMgr> mgr;
  std::shared_ptr<TcpServer> server;
  std::uint16_t port = 0;
  fs::path dir;
};

TEST_F(AnswersTest, DataAnswersByteForByte) {
  const fs::path corpus = Corpus2025();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
  Start();
  const std::uint64_t sentBefore = metrics::M().answersSent.Get();
  Station st(port);
  // The 2017 example of the corpus: its answer is given there literally.
  st.Send(Frame(
      "QN=20190925181031464;ST=22;CN=2061;PW=BF470F88957588DE902D1A52;MN=Z13401000010301;Flag=5;"
      "CP=&&DataTime=20190925180000;a01012-Avg=12.5&&"));
  EXPECT_EQ(st.ReadLines(1),
            "##0096QN=20190925181031464;ST=91;CN=9014;PW=BF470F88957588DE902D1A52;"
            "MN=Z13401000010301;Flag=4;CP=&&&&CE81\r\n");
  // Flag: 2017 (5, 7 split) answered with 4, 2025 (9, 11) with 8.
  struct Case {
    int flag;
    int answerFlag;
  };
  for (Case c : {Case{7, 4}, Case{9, 8}, Case{11, 8}}) {
    const std::string qn = fmt::format("2024010112000000{}", c.flag % 10);
    st.Send(Upload(qn, "M1", c.flag));
    EXPECT_EQ(st.ReadLines(1), Answer(qn, "M1", c.answerFlag)) << c.flag;
  }
  // The encrypted corpus frame, one byte per write.
  const std::string encrypted = ReadFile(corpus / "sm4-example.bin");
  for (char ch : encrypted) st.Send(std::string_view(&ch, 1));
  EXPECT_EQ(st.ReadLines(1), Answer("20261215102003000", "MN2025SM4DEMO", 8));
  ASSERT_TRUE(app.WaitPoints(5));
  EXPECT_EQ(app.Points()[4].Fields.size(), 2u);  // temp and so2 of the decrypted values
  EXPECT_TRUE(WaitUntil([&] { return metrics::M().answersSent.Get() >= sentBefore + 5; }));
  EXPECT_TRUE(Complaints().empty()) << Complaints().front().dump();
}

// Frames that must not be answered are sent first, one that must last: the
// first answer to arrive is the last frame's, since a connection's frames are
// processed in order.
TEST_F(AnswersTest, NoAnswerWithoutStoredData) {
  const fs::path corpus = Corpus2025();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
  Start();
  app.OnWrite([](const Point& p) -> Status {
    if (p.ID == "D2") return Error("outbox full");
    return OkStatus();
  });
  std::string badCrc = Upload("20240101120000001", "M1", 5);
  badCrc[badCrc.size() - 3] = badCrc[badCrc.size() - 3] == '0' ? '1' : '0';
  Station st(port);
  st.Send(badCrc +                                                        // bad CRC
          Upload("20240101120000002", "UNKNOWN", 5) +                     // MN without device
          Upload("20240101120000003", "M2", 5) +                          // outbox refused
          Upload("20240101120000004", "M1", 5, "2011", "a99999-Rtd=1") +  // no tag of the device
          Upload("20240101120000005", "M1", 4) +                          // no answer wanted
          ReadFile(corpus / "appendix-example.txt") +                     // a request, Flag 9
          Upload("20240101120000006", "M1", 5));
  EXPECT_EQ(st.ReadLines(1), Answer("20240101120000006", "M1", 4));
  EXPECT_EQ(st.ReadLines(1, 200ms), "");
  EXPECT_EQ(app.Count(), 2u);  // frames 5 and 6
}

TEST_F(AnswersTest, AnswerOnlyOnceThePointIsInTheOutbox) {
  Start();
  app.SetOpen(false);  // WritePoints waits
  Station st(port);
  st.Send(Upload("20240101120000001", "M1", 5));
  ASSERT_TRUE(WaitUntil([&] { return app.Calls() == 1; }));
  EXPECT_EQ(st.ReadLines(1, 200ms), "");
  app.SetOpen(true);
  EXPECT_EQ(st.ReadLines(1), Answer("20240101120000001", "M1", 4));
  EXPECT_EQ(app.Count(), 1u);
}

// The station's figures count each frame before its answer is queued.
TEST_F(AnswersTest, HeartbeatAnsweredWithoutPointOrWarning) {
  Start();
  Station st(port);
  const std::int64_t before = NowMs();
  const std::uint64_t packets = metrics::StationTable().Snapshot()["M1"].packets;
  st.Send(Frame("QN=20260101000000001;ST=22;CN=9015;PW=123456;MN=M1;Flag=9;CP=&&&&"));
  EXPECT_EQ(st.ReadLines(1), Answer("20260101000000001", "M1", 8, "9013"));
  auto stations = metrics::StationTable().Snapshot();
  ASSERT_TRUE(stations.count("M1"));
  EXPECT_GE(stations["M1"].lastPacketMs, before);
  EXPECT_EQ(stations["M1"].packets, packets + 1);
  // Without bit 0 no answer; a data frame after it is answered first.
  st.Send(Frame("QN=20260101000000002;ST=22;CN=9015;PW=123456;MN=M1;Flag=8;CP=&&&&") +
          Upload("20260101000000003", "M1", 9));
  EXPECT_EQ(st.ReadLines(1), Answer("20260101000000003", "M1", 8));
  EXPECT_EQ(metrics::StationTable().Snapshot()["M1"].packets, packets + 3);
  EXPECT_EQ(app.Count(), 1u);
  EXPECT_TRUE(Complaints().empty()) << Complaints().front().dump();
}

TEST_F(AnswersTest, NothingWrittenWithoutTheSetting) {
  options.reply = false;
  Start();
  Station st(port);
  st.Send(Upload("20240101120000001", "M1", 5) +
          Frame("QN=20260101000000001;ST=22;CN=9015;PW=123456;MN=M1;Flag=9;CP=&&&&"));
  ASSERT_TRUE(app.WaitPoints(1));
  Settle();
  EXPECT_EQ(st.Received(), 0u);
}

TEST_F(AnswersTest, RetransmissionsPublishedOnceAndAnsweredEachTime) {
  options.dedup = std::make_shared<FrameDedup>(FrameDedup::Limits{});
  Start();
  const std::uint64_t suppressedBefore = metrics::M().duplicatesSuppressed.Get();
  const std::string frame = Upload("20240101120000001", "M1", 5);
  Station st(port);
  for (int i = 0; i < 3; ++i) {
    st.Send(frame);
    EXPECT_EQ(st.ReadLines(1), Answer("20240101120000001", "M1", 4)) << i;
  }
  // A resend over a new connection, after a reconnect, is recognised too.
  Station again(port);
  again.Send(frame);
  EXPECT_EQ(again.ReadLines(1), Answer("20240101120000001", "M1", 4));
  EXPECT_EQ(app.Count(), 1u);
  EXPECT_EQ(metrics::M().duplicatesSuppressed.Get(), suppressedBefore + 3);
  // A frame the outbox refused is forgotten: its resend is published.
  app.OnWrite([](const Point&) -> Status { return Error("outbox full"); });
  const std::string refused = Upload("20240101120000002", "M1", 5, "2011", "a01012-Rtd=13.5");
  st.Send(refused);
  ASSERT_TRUE(WaitUntil([&] { return app.Calls() == 2; }));
  app.OnWrite(nullptr);
  st.Send(refused);
  EXPECT_EQ(st.ReadLines(1), Answer("20240101120000002", "M1", 4));
  EXPECT_EQ(app.Count(), 2u);
}

// What the station measured decides, not the frame's bytes: a 2025 station
// re-uploads with a new QN and RF=1, another one repeats with another Flag;
// each is answered with its own QN and published once.
TEST_F(AnswersTest, ResendsWithNewQnFlagOrReuploadMarkPublishedOnce) {
  options.dedup = std::make_shared<FrameDedup>(FrameDedup::Limits{});
  Start();
  const std::uint64_t suppressedBefore = metrics::M().duplicatesSuppressed.Get();
  const std::string cp = "CP=&&DataTime=20240101120000;a01012-Rtd=12.5&&";
  struct Case {
    std::string segment;
    std::string answer;
  };
  const Case cases[] = {
      {"QN=20240101120000001;ST=22;CN=2011;PW=123456;MN=M1;Flag=9;" + cp,
       Answer("20240101120000001", "M1", 8)},
      {"QN=20240101130000002;ST=22;CN=2011;PW=123456;MN=M1;Flag=9;RF=1;" + cp,
       Answer("20240101130000002", "M1", 8)},
      {"QN=20240101130000003;ST=22;CN=2011;PW=123456;MN=M1;Flag=11;" + cp,
       Answer("20240101130000003", "M1", 8)},
  };
  Station st(port);
  for (const Case& c : cases) {
    st.Send(Frame(c.segment));
    EXPECT_EQ(st.ReadLines(1), c.answer) << c.segment;
  }
  EXPECT_EQ(app.Count(), 1u);
  EXPECT_EQ(metrics::M().duplicatesSuppressed.Get(), suppressedBefore + 2);
  // Other values, or the same values under another CN, are new data.
  st.Send(Upload("20240101130000004", "M1", 9, "2011", "a01012-Rtd=12.6"));
  st.Send(Upload("20240101130000005", "M1", 9, "2061", "a01012-Avg=12.5"));
  EXPECT_EQ(st.ReadLines(2).size(), 2 * Answer("20240101130000004", "M1", 8).size());
  EXPECT_EQ(app.Count(), 3u);
}

// Frames of one configured MN padded with different white space are the same
// station: one memory, so a padded resend is a retransmission too; an MN too
// long to be any station's is not remembered at all.
TEST_F(AnswersTest, DuplicateMemoryKeyedByTheTrimmedMn) {
  options.dedup = std::make_shared<FrameDedup>(FrameDedup::Limits{});
  Start();
  Station st(port);
  for (std::string_view mn : {"M1", " M1", "M1  ", "\tM1"}) {
    st.Send(Upload("20240101120000001", mn, 5));
    EXPECT_EQ(st.ReadLines(1), Answer("20240101120000001", mn, 4));
  }
  EXPECT_EQ(app.Count(), 1u);
  EXPECT_EQ(options.dedup->Stations(), 1u);
}

// Answers echo QN and PW only when the frame carries them; a heartbeat in
// 2017 Flag bits is answered in 2017 bits.
TEST_F(AnswersTest, AnswersEchoOnlyWhatTheFrameCarries) {
  Start();
  Station st(port);
  st.Send(Frame("ST=22;CN=2011;MN=M1;Flag=5;CP=&&DataTime=20240101120000;a01012-Rtd=12.5&&"));
  EXPECT_EQ(st.ReadLines(1), Frame("ST=91;CN=9014;MN=M1;Flag=4;CP=&&&&"));
  st.Send(
      Frame("QN=20260101000000001;ST=22;CN=2011;MN=M1;Flag=9;"
            "CP=&&DataTime=20240101120001;a01012-Rtd=12.5&&"));
  EXPECT_EQ(st.ReadLines(1), Frame("QN=20260101000000001;ST=91;CN=9014;MN=M1;Flag=8;CP=&&&&"));
  st.Send(Frame("QN=20260101000000002;ST=22;CN=9015;PW=123456;MN=M1;Flag=5;CP=&&&&"));
  EXPECT_EQ(st.ReadLines(1), Answer("20260101000000002", "M1", 4, "9013"));
}

TEST_F(AnswersTest, WithoutMemoryEveryRetransmissionIsPublished) {
  Start();  // no dedup
  const std::string frame = Upload("20240101120000001", "M1", 5);
  Station st(port);
  st.Send(frame + frame + frame);
  EXPECT_EQ(st.ReadLines(3), Answer("20240101120000001", "M1", 4) +
                                 Answer("20240101120000001", "M1", 4) +
                                 Answer("20240101120000001", "M1", 4));
  EXPECT_EQ(app.Count(), 3u);
}

// A station that sends but never reads fills its write queue; it is dropped
// after the stall timeout while another station goes on being answered.
TEST_F(AnswersTest, StationThatNeverReadsIsDisconnected) {
  options.writer.stallTimeout = 300ms;
  Start();
  Station deaf(port, 2048);
  Station other(port);
  std::string batch;
  int qn = 0;
  for (int i = 0; i < 100; ++i) batch += Upload(fmt::format("2024010112{:07}", qn++), "M1", 5);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int otherQn = 0;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    try {
      deaf.Send(batch);
    } catch (const std::runtime_error&) {
      closed = true;  // reset by the server
      break;
    }
    // The other station is answered at once all along.
    const std::string q = fmt::format("2025010112{:07}", otherQn++);
    other.Send(Upload(q, "M2", 5));
    ASSERT_EQ(other.ReadLines(1, 2000ms), Answer(q, "M2", 4));
    closed = deaf.PeerGone();
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& r : logs->Records())
      if (r.dump().find("客户端长时间不读取应答") != std::string::npos) return true;
    return false;
  }));
  EXPECT_GT(metrics::M().answersDropped.Get(), 0u);
  const std::string q = "20260101000000000";
  other.Send(Upload(q, "M2", 5));
  EXPECT_EQ(other.ReadLines(1), Answer(q, "M2", 4));
}

}  // namespace
}  // namespace hj::station
