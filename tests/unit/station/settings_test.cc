// The station settings are range-checked at start: a value that would
// silently switch a guard off, or mean nothing, is refused with a message
// naming the setting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "station/server/limits.h"

namespace hj::station {
namespace {

using namespace std::chrono_literals;

// Each case starts from default settings, changes one field and compares the whole message, so a
// reworded or reformatted message fails here too. The first case changes nothing and expects
// acceptance, which shows that a refusal in a later case comes from its own change. Durations
// appear in the messages in compound form: -10min is printed as -10m0s, -500ms stays -500ms.
TEST(StationSettings, NegativesAndAnEmptyBudgetAreRefused) {
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*set)(config::Station&);
    std::string want;  // the message; empty: accepted
  } cases[] = {
      {[](config::Station&) {}, ""},
      {[](config::Station& s) { s.FrameTimeout = 0s; }, ""},
      {[](config::Station& s) { s.IdleTimeout = 0s; }, ""},
      {[](config::Station& s) { s.DedupWindow = 0s; }, ""},
      {[](config::Station& s) { s.DedupPerStation = 0; }, ""},
      {[](config::Station& s) { s.FrameTimeout = -1s; },
       "配置错误: station.frameTimeout=-1s 不能为负数 (0 表示不限制)"},
      {[](config::Station& s) { s.IdleTimeout = -500ms; },
       "配置错误: station.idleTimeout=-500ms 不能为负数 (0 表示不限制)"},
      {[](config::Station& s) { s.DedupWindow = -10min; },
       "配置错误: station.dedupWindow=-10m0s 不能为负数 (0 表示不去重)"},
      {[](config::Station& s) { s.DedupPerStation = -1; },
       "配置错误: station.dedupPerStation=-1 不能为负数 (0 表示不去重)"},
      {[](config::Station& s) { s.ReadTick = 0s; }, ""},
      {[](config::Station& s) { s.ReadTick = -5ms; },
       "配置错误: station.readTick=-5ms 不能为负数 (0 表示立即读取)"},
      {[](config::Station& s) { s.IoThreads = 0; }, ""},
      {[](config::Station& s) { s.IoThreads = 3; }, ""},
      {[](config::Station& s) { s.IoThreads = -1; },
       "配置错误: station.ioThreads=-1 必须在 0 到 256 之间 (0 表示自动)"},
      {[](config::Station& s) { s.IoThreads = 257; },
       "配置错误: station.ioThreads=257 必须在 0 到 256 之间 (0 表示自动)"},
      {[](config::Station& s) { s.BufferBudget = 0; },
       "配置错误: station.bufferBudget=0 必须大于 0"},
      {[](config::Station& s) { s.BufferBudget = -1; },
       "配置错误: station.bufferBudget=-1 必须大于 0"},
      // Commands, clock sync and refills.
      {[](config::Station& s) { s.CommandRetries = 0; }, ""},
      {[](config::Station& s) { s.CommandTimeout = 0s; },
       "配置错误: station.commandTimeout 必须大于 0"},
      {[](config::Station& s) { s.CommandRetries = 101; },
       "配置错误: station.commandRetries 必须在 0 到 100 之间"},
      {[](config::Station& s) { s.CommandExecTimeout = -1s; },
       "配置错误: station.commandExecTimeout 必须大于 0"},
      {[](config::Station& s) { s.MaxClockSkew = -1s; },
       "配置错误: station.maxClockSkew=-1s 不能为负数 (0 表示不按偏差校时)"},
      {[](config::Station& s) { s.TimeSyncInterval = 0s; },
       "配置错误: station.timeSyncInterval=0s 必须大于 0"},
      {[](config::Station& s) { s.RefillAfter = -1min; },
       "配置错误: station.refill.after=-1m0s 不能为负数 (0 表示不补采)"},
      {[](config::Station& s) { s.RefillMaxWindow = 500ms; },
       "配置错误: station.refill.maxWindow=500ms 不能小于 1s"},
      {[](config::Station& s) { s.RefillConcurrency = 0; },
       "配置错误: station.refill.concurrency=0 必须在 1 到 10000 之间"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, so that no change carries over to the next one.
    config::Station s;
    c.set(s);
    Status st = CheckStationSettings(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which an accepted status does
      // not have.
      ASSERT_FALSE(st.ok()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The driver itself refuses to start: status 2 and the message on standard
// error, before it connects to anything.
TEST(StationSettings, DriverRefusesANegativeFrameTimeout) {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/hj-station-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the driver reads it.
  std::ofstream(dir / "config.yaml")
      << "driver:\n  id: d1\n  name: n1\nstation:\n  frameTimeout: -1s\n";
  const std::string errPath = (dir / "stderr.txt").string();
  const std::string cmd = std::string(HJ_DRIVER_BIN) + " --config " + dir.string() +
                          "/ --serviceId s1 >/dev/null 2>" + errPath;
  // Waits for the process to end and returns a wait status, not the exit code, hence the WIFEXITED
  // and WEXITSTATUS macros below.
  const int rc = std::system(cmd.c_str());
  std::ifstream f(errPath);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Removed before the assertions, so that a failing one leaves no directory behind; the text is
  // already in memory.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_NE(err.find("station.frameTimeout=-1s 不能为负数"), std::string::npos) << err;
}

}  // namespace
}  // namespace hj::station
