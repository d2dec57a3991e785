// What station connections may hold and for how long, over real loopback
// connections: the budget of grown buffers, the frame timeout and the idle
// timeout.
#include <gtest/gtest.h>

#include "station/server/driver.h"
#include "station/server/io_runtime.h"
#include "station/server/limits.h"
#include "station_support.h"

namespace hj::station {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = CaptureLogs(log::InfoLevel);
    // Connections of earlier tests give their buffers back when released.
    ASSERT_TRUE(WaitUntil([] { return BufferBytesInUse() == 0; }));
  }
  void TearDown() override {
    app.SetOpen(true);
    EXPECT_TRUE(driver.Stop(Context(), app).ok());
    SetConnectionLimits({});
    EXPECT_TRUE(WaitQuiet());
  }
  void Start(const ConnectionLimits& limits, std::int64_t bufferSize = 4096) {
    SetConnectionLimits(limits);
    port = FreePort();
    nlohmann::json tables = {
        TableJson("tbl", {TagJson("t_a01012", "a01012")}, {DeviceJson("D1", "X")})};
    ASSERT_TRUE(driver.Start(ctx, app, ConfigJson(port, tables, "grp", bufferSize)).ok());
  }
  std::size_t Clients() { return driver.CurrentServer()->ClientCount(); }
  std::vector<nlohmann::json> WaitLogs(std::string_view part, std::size_t n = 1) {
    WaitUntil([&] { return logs->Find(part).size() >= n; });
    return logs->Find(part);
  }
  // The error line that ended the connection of `st`.
  std::string EndLine(const Station& st) {
    auto recs = WaitLogs("从客户端读取数据异常, remoteAddr = " + st.Addr() + ", ");
    return recs.size() == 1 ? recs[0]["msg"].get<std::string>() : "";
  }

  Context ctx = Context().WithModule("启动驱动");
  std::shared_ptr<LogCapture> logs;
  RecordingApp app;
  TcpServerDriver driver;
  std::uint16_t port = 0;
};

std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Buffers grown beyond the first kilobyte come out of one budget: the
// connection that would go beyond it is closed, the others keep theirs, and
// a buffer that empties is given back.
TEST_F(LimitsTest, GrownBuffersShareOneBudget) {
  Start({.frameTimeout = 0ms, .bufferBudget = 48 * 1024}, 32768);
  const std::string unfinished = "##" + std::string(20000, 'x');
  Station a(port);
  a.Send(unfinished);
  ASSERT_TRUE(WaitUntil([] { return BufferBytesInUse() == 32768; }));

  // b grows 2, 4, 8, 16 KiB within the budget; 32 KiB would pass it.
  Station b(port);
  b.Send(unfinished);
  EXPECT_EQ(EndLine(b), "从客户端读取数据异常, remoteAddr = " + b.Addr() +
                            ", 未完成报文的缓存超出预算: 连接需要 32768 字节, 所有连接已用 "
                            "49152 字节, 预算 49152 字节");
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(WaitUntil([] { return BufferBytesInUse() == 32768; }));
  EXPECT_EQ(Clients(), 1u);

  // a finishes its (malformed) frame and sends a good one: its buffer goes
  // back to the first kilobyte and leaves the budget.
  a.Send("\r\n" + Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_TRUE(WaitUntil([] { return BufferBytesInUse() == 0; }));

  Station c(port);
  c.Send(unfinished);
  EXPECT_TRUE(WaitUntil([] { return BufferBytesInUse() == 32768; }));
  c.Close();
  EXPECT_TRUE(WaitUntil([] { return BufferBytesInUse() == 0; }));
  EXPECT_EQ(Clients(), 1u);
}

// Unfinished frame bytes older than the frame timeout end the connection,
// whether the station went quiet or drips a byte at a time; a connection
// that holds nothing, or whose frames arrive in parts, stays.
TEST_F(LimitsTest, UnfinishedFrameTimesOut) {
  Start({.frameTimeout = 300ms});
  Station quiet(port);
  Station header(port);
  Station drip(port);
  Station steady(port);
  ASSERT_TRUE(WaitUntil([&] { return Clients() == 4; }));

  const auto t0 = Clock::now();
  header.Send("##0100");
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    try {
      for (int i = 0; i < 100 && dripping; ++i) {
        drip.Send(i < 2 ? "#" : "x");
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {  // closed by the server
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < 6; ++i) {
      std::string f = Packet("X", fmt::format("a01012-Rtd={}", i));
      steady.Send(f.substr(0, 40));
      std::this_thread::sleep_for(150ms);
      steady.Send(f.substr(40));
    }
  });

  EXPECT_TRUE(header.WaitClosed());
  EXPECT_GE(MsSince(t0), 290);  // the timeout clock is coarse (a few ms)
  EXPECT_EQ(EndLine(header).rfind("从客户端读取数据异常, remoteAddr = " + header.Addr() +
                                      ", 报文超时: 6 字节的未完成报文已等待 ",
                                  0),
            0u);
  EXPECT_TRUE(drip.WaitClosed());
  EXPECT_LT(MsSince(t0), 4000);
  dripping = false;
  dripper.join();
  EXPECT_NE(EndLine(drip).find("报文超时: "), std::string::npos);
  WaitLogs("停止接收数据: " + drip.Addr());

  sender.join();
  EXPECT_TRUE(app.WaitPoints(6));
  EXPECT_EQ(Clients(), 2u);  // quiet and steady
  EXPECT_TRUE(logs->Find("remoteAddr = " + steady.Addr() + ", 报文超时").empty());
  EXPECT_TRUE(logs->Find("remoteAddr = " + quiet.Addr() + ", 报文超时").empty());
}

// The frame clock starts at "##": a DTU's keep-alive text and a frame cut
// short by the station (its CR LF arrived, its declared length never will)
// hold nothing, so the connection stays and the station's next frame is
// published.
TEST_F(LimitsTest, BytesThatCannotBecomeAFrameDoNotStartTheFrameClock) {
  Start({.frameTimeout = 200ms});
  Station keepAlive(port);
  Station cutShort(port);
  keepAlive.Send("DTU-ALIVE 0001\r\n");
  const std::string frame = Packet("X");
  cutShort.Send(frame.substr(0, 60) + "\r\n");
  // Two later connections that do hold an unfinished frame are closed one
  // after the other: by then the first two have waited longer than the
  // timeout.
  for (int i = 0; i < 2; ++i) {
    Station header(port);
    header.Send("##0100");
    EXPECT_TRUE(header.WaitClosed());
  }
  EXPECT_TRUE(logs->Find("remoteAddr = " + keepAlive.Addr() + ", 报文超时").empty());
  EXPECT_TRUE(logs->Find("remoteAddr = " + cutShort.Addr() + ", 报文超时").empty());
  keepAlive.Send(frame);
  cutShort.Send(frame);
  EXPECT_TRUE(app.WaitPoints(2));
  EXPECT_TRUE(WaitUntil([&] { return Clients() == 2; }));
}

// With an idle timeout, a connection without a complete frame for that long
// is closed, whether it sends nothing or bytes that never end a frame.
TEST_F(LimitsTest, IdleConnectionsTimeOut) {
  Start({.frameTimeout = 0ms, .idleTimeout = 400ms});
  const auto t0 = Clock::now();
  Station silent(port);
  Station noFrames(port);
  Station chatty(port);
  std::atomic<bool> go{true};
  std::thread bytes([&] {
    try {
      noFrames.Send("##");
      while (go) {
        noFrames.Send("x");
        std::this_thread::sleep_for(50ms);
      }
    } catch (const std::exception&) {  // closed by the server
    }
  });
  std::thread frames([&] {
    for (int i = 0; i < 12; ++i) {
      chatty.Send(Packet("X"));
      std::this_thread::sleep_for(100ms);
    }
  });

  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_GE(MsSince(t0), 390);
  EXPECT_EQ(EndLine(silent).rfind(
                "从客户端读取数据异常, remoteAddr = " + silent.Addr() + ", 连接空闲超时: ", 0),
            0u);
  EXPECT_TRUE(noFrames.WaitClosed());
  go = false;
  bytes.join();
  EXPECT_NE(EndLine(noFrames).find("连接空闲超时: "), std::string::npos);

  frames.join();
  EXPECT_TRUE(app.WaitPoints(12));
  EXPECT_TRUE(logs->Find("remoteAddr = " + chatty.Addr() + ", 连接空闲超时").empty());
  // Once it stops sending, it is idle too.
  EXPECT_TRUE(chatty.WaitClosed());
}

// While the connection's frames are being processed (the application holds
// them), the station is not waited for: neither timeout runs. Afterwards the
// unfinished bytes behind those frames are measured from then on.
TEST_F(LimitsTest, ProcessingIsNotTheStationsDelay) {
  Start({.frameTimeout = 200ms, .idleTimeout = 300ms});
  app.SetOpen(false);
  Station st(port);
  st.Send(Packet("X") + Packet("X") + "##00");
  ASSERT_TRUE(WaitUntil([&] { return app.Calls() >= 1; }));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Clients(), 1u);
  EXPECT_TRUE(logs->Find("超时").empty());

  const auto opened = Clock::now();
  app.SetOpen(true);
  ASSERT_TRUE(app.WaitPoints(2));
  EXPECT_TRUE(st.WaitClosed());
  EXPECT_GE(MsSince(opened), 190);
  EXPECT_NE(EndLine(st).find("报文超时: 4 字节的未完成报文已等待 "), std::string::npos);
}

// With a read tick, a thread that woke up for a frame handles the frames
// that arrived meanwhile one tick later, and blocks again once a pass finds
// nothing: the first frame after a quiet spell is not held back, and none
// sent during a tick is left unread.
TEST_F(LimitsTest, ReadTickHoldsBackNoFrameAfterAQuietSpell) {
  ScopedReadTick tick(1000ms);
  Start({});
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < 4; ++i) stations.push_back(std::make_unique<Station>(port));
  ASSERT_TRUE(WaitUntil([&] { return Clients() == 4; }));
  std::this_thread::sleep_for(2500ms);  // the accepts' wake-ups are over

  auto sent = Clock::now();
  stations[0]->Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(1));
  EXPECT_LT(MsSince(sent), 500);

  // Sent while the threads pause: read at their next pass.
  for (int round = 0; round < 3; ++round)
    for (auto& st : stations) st->Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(13));

  std::this_thread::sleep_for(2500ms);
  sent = Clock::now();
  stations[3]->Send(Packet("X"));
  ASSERT_TRUE(app.WaitPoints(14));
  EXPECT_LT(MsSince(sent), 500);
}

}  // namespace
}  // namespace hj::station
