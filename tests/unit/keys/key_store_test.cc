// The key file of encrypted stations: what is accepted, what is refused and
// how (never with a key in the message), reloading, and the start-up refusal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/lifecycle/hangup.h"
#include "station/keys/key_store.h"

namespace hj::station {
namespace {

namespace fs = std::filesystem;

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hj-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(KeyFile, ReadsOneStationPerLine) {
  const std::string path = Write("keys.yaml",
                                 "MN2025SM4DEMO: \"0000000000000000\"\n"
                                 "MN2: 'abcdefghijklmnop'\n"
                                 "MN3: 1234567890123456\n");
  KeyStore keys;
  ASSERT_TRUE(keys.Load(path).ok());
  EXPECT_EQ(keys.Size(), 3u);
  protocol::Sm4Key k{};
  ASSERT_TRUE(keys.Find("MN2", k));
  EXPECT_EQ(std::string(k.begin(), k.end()), "abcdefghijklmnop");
  ASSERT_TRUE(keys.Find("MN3", k));
  EXPECT_EQ(std::string(k.begin(), k.end()), "1234567890123456");
  EXPECT_FALSE(keys.Find("MN4", k));
  EXPECT_TRUE(keys.Load(Write("empty.yaml", "")).ok());
  EXPECT_EQ(keys.Size(), 0u);
}

TEST_F(KeyFile, RefusalsNameTheProblemButNeverAKey) {
  const std::string secret = "SECRETKEY0123456";
  struct Case {
    std::string text;
    mode_t mode;
    std::string want;  // part of the message
  } cases[] = {
      {"MN1: \"" + secret + "\"\n", 0644, "可被其他用户读取(权限 0644)"},
      {"MN1: \"" + secret + "\"\n", 0640, "可被其他用户读取(权限 0640)"},
      {"MN1: \"" + secret + "\"\n", 0604, "可被其他用户读取(权限 0604)"},
      {"MN1: \"" + secret + "1\"\n", 0600, "第1行: 站点 MN1 的密钥不是16个字符"},
      {"MN1: \"" + secret + "\"\nMN1: \"" + secret + "\"\n", 0600, "第2行: 站点 MN1 重复"},
      {"- \"" + secret + "\"\n", 0600, "应为 MN: 密钥 的映射"},
      {"MN1: [\"" + secret + "\"]\n", 0600, "第1行"},
      {"MN1: {\"" + secret + "\"\n", 0600, "不是有效的 YAML"},
  };
  for (const Case& c : cases) {
    KeyStore keys;
    Status st = keys.Load(Write("keys.yaml", c.text, c.mode));
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("SECRETKEY"), std::string::npos) << st.error().message();
  }
  KeyStore keys;
  EXPECT_FALSE(keys.Load((dir_ / "missing.yaml").string()).ok());
  EXPECT_FALSE(keys.Load(dir_.string()).ok());  // a folder
}

TEST_F(KeyFile, ReloadAddsStationsAndKeepsTheOldKeysOnFailure) {
  const std::string path = Write("keys.yaml", "MN1: \"0000000000000000\"\n");
  KeyStore keys;
  ASSERT_TRUE(keys.Load(path).ok());
  Write("keys.yaml", "MN1: \"0000000000000000\"\nMN2: \"1111111111111111\"\n");
  ASSERT_TRUE(keys.Reload().ok());
  protocol::Sm4Key k{};
  EXPECT_TRUE(keys.Find("MN2", k));
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(keys.Reload().ok());
  EXPECT_TRUE(keys.Find("MN2", k));
  EXPECT_EQ(keys.Size(), 2u);
}

// SIGHUP reaches the handler in the "sighup" thread and does not end the
// process. Blocked here before the thread exists, as main does.
TEST(Hangup, SignalRunsTheHandlers) {
  lifecycle::BlockHangupSignal();
  static std::atomic<int> calls{0};
  lifecycle::OnHangup([] { ++calls; });
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  for (int i = 0; i < 500 && calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
}

// The driver refuses to start with a key file that others can read: status 2
// and the reason on standard error, before anything connects.
TEST_F(KeyFile, DriverRefusesToStartWithAReadableKeyFile) {
  const std::string keysPath = Write("keys.yaml", "MN1: \"0000000000000000\"\n", 0644);
  Write("config.yaml", "driver:\n  id: d1\n  name: n1\nstation:\n  keyFile: " + keysPath + "\n");
  const std::string errPath = (dir_ / "stderr.txt").string();
  const std::string cmd = std::string(HJ_DRIVER_BIN) + " --config " + dir_.string() +
                          "/ --serviceId s1 >/dev/null 2>" + errPath;
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  std::ifstream f(errPath);
  const std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(err.find("可被其他用户读取"), std::string::npos) << err;
  EXPECT_EQ(err.find("0000000000000000"), std::string::npos) << err;
}

}  // namespace
}  // namespace hj::station
