// Stations of HJ 212-2025 over real loopback connections: encrypted data
// areas (keys from a key file) and commands without values.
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

// Gives an empty path when the encrypted sample is absent, which the tests turn into a skip. An
// unset and an empty HJ_CORPUS_DIR both select the default directory.
fs::path Corpus2025() {
  const char* e = std::getenv("HJ_CORPUS_DIR");
  fs::path p = fs::path(e && *e ? e : "/work/shared/corpus") / "hj212-2025";
  return fs::exists(p / "sm4-example.bin") ? p : fs::path();
}

// Binary mode keeps the CR LF that ends a frame as it is on disk. A file that cannot be opened
// reads as an empty string, not as an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Station2025Test : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = CaptureLogs(log::InfoLevel);
    char tmpl[] = "/tmp/hj-2025-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const fs::path keyFile = dir / "keys.yaml";
    // The temporary stream is destroyed at the end of this statement, so the key line is flushed
    // and the file closed before Load reads it.
    std::ofstream(keyFile) << "MN2025SM4DEMO: \"0000000000000000\"\n";
    ::chmod(keyFile.c_str(), 0600);
    ASSERT_TRUE(StationKeys().Load(keyFile.string()).ok());
  }
  void TearDown() override {
    // The server is still null when a test skips before Start. Stopping comes before the wait, so
    // that its connections can end.
    if (server) server->stop();
    EXPECT_TRUE(WaitQuiet());
    EXPECT_TRUE(StationKeys().Load("").ok());
    fs::remove_all(dir);
  }
  // Port 0 lets the system pick a free port, which ListeningPort then reports. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void Start(const nlohmann::json& table) {
    Table t;
    ASSERT_TRUE(Decode(table, "table", t).ok());
    mgr = DeviceMgr::NewDeviceMgr(ctx, mergeConfig(std::move(t)).Devices);
    server = TcpServer::newTcpServer(ctx, mgr, &app).value();
    ASSERT_TRUE(server->start(0, 4096).ok());
    port = server->ListeningPort();
  }
  // Records at WARN or ERROR level.
  std::vector<nlohmann::json> Complaints() const {
    std::vector<nlohmann::json> out;
    for (auto& r : logs->Records())
      if (r["level"] == "WARN" || r["level"] == "ERROR") out.push_back(r);
    return out;
  }

  Context ctx = Context().WithModule("启动驱动").WithGroup("grp");
  std::shared_ptr<LogCapture> logs;
  RecordingApp app;
  std::shared_ptr<DeviceMgr> mgr;
  std::shared_ptr<TcpServer> server;
  std::uint16_t port = 0;
  fs::path dir;
};

TEST_F(Station2025Test, EncryptedFrameOneBytePerWriteGivesItsValues) {
  const fs::path corpus = Corpus2025();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
  Start(TableJson("tbl",
                  {TagJson("so2", "a34004"), TagJson("temp", "a01012"), TagJson("flow", "a01011"),
                   TagJson("temp_flag", "a01012", "Flag")},
                  {DeviceJson("D1", "MN2025SM4DEMO")}));
  const std::string frame = ReadFile(corpus / "sm4-example.bin");
  Station st(port);
  // Writing one byte at a time with a pause makes the server assemble the frame from many short
  // reads.
  for (char c : frame) {
    st.Send(std::string_view(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  st.Send(ReadFile(corpus / "sm4-example.plain.txt"));  // plain frames still work
  // One point comes from the encrypted frame and one from the plain one. Both must carry the same
  // values, so the loop needs no order between them.
  ASSERT_TRUE(app.WaitPoints(2));
  for (const Point& p : app.Points()) {
    // Three codes fill four fields: temp and temp_flag both read a01012, the second its Flag.
    ASSERT_EQ(p.Fields.size(), 4u);
    std::map<std::string, Any> f;
    for (const Field& x : p.Fields) f[x.Tag.ID] = x.Value;
    EXPECT_EQ(f["so2"].f64(), 12.5);
    EXPECT_EQ(f["temp"].f64(), 45.6);
    EXPECT_EQ(f["flow"].f64(), 3.25);
    EXPECT_EQ(f["temp_flag"].str(), "N");
  }
  EXPECT_TRUE(Complaints().empty());
  // The key text from the key file must not appear in any captured record, whatever its level.
  for (auto& r : logs->Records())
    EXPECT_EQ(r.dump().find("0000000000000000"), std::string::npos) << r.dump();
}

TEST_F(Station2025Test, CommandsWithoutValuesLogNoWarning) {
  const fs::path corpus = Corpus2025();
  if (corpus.empty()) GTEST_SKIP() << "corpus not found (HJ_CORPUS_DIR)";
  Start(TableJson("tbl", {TagJson("temp", "a01012")}, {DeviceJson("D1", "M1")}));
  Station st(port);
  st.Send(ReadFile(corpus / "appendix-example.txt") +  // CN 1011, Flag 9
          Frame("QN=20260101000000000;ST=91;CN=1001;PW=123456;MN=;Flag=8;CP=&&&&") +
          Frame("QN=20260101000000001;ST=22;CN=9015;PW=123456;MN=M1;Flag=9;CP=&&&&") +
          Frame("QN=20260101000000002;ST=22;CN=2011;PW=123456;MN=M1;Flag=9;RF=1;"
                "CP=&&DataTime=20240101120000;a01012-Rtd=12.5&&"));
  // One connection's frames are handled in order, so the point of the last frame shows that the
  // earlier ones were processed. Settle then leaves time for an unwanted extra point to arrive.
  ASSERT_TRUE(app.WaitPoints(1));
  Settle();
  EXPECT_EQ(app.Count(), 1u);
  // The time comes from DataTime, not QN: 2024-01-01 12:00:00 at UTC+8 is 04:00:00 UTC, or
  // 1704081600000 ms.
  EXPECT_EQ(app.Points()[0].UnixTime, kPacketTimeMs);
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(Complaints().empty()) << Complaints().front().dump();
}

}  // namespace
}  // namespace hj::station
