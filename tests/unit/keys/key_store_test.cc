// The key file of encrypted stations: what is accepted, what is refused and
// how (never with a key in the message), reloading, and the start-up refusal.
#include <fcntl.h>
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
  protocol::Sm4Keys k{};
  ASSERT_TRUE(keys.Find("MN2", k));
  ASSERT_EQ(k.count, 1u);
  EXPECT_EQ(std::string(k.key[0].begin(), k.key[0].end()), "abcdefghijklmnop");
  ASSERT_TRUE(keys.Find("MN3", k));
  EXPECT_EQ(std::string(k.key[0].begin(), k.key[0].end()), "1234567890123456");
  EXPECT_FALSE(keys.Find("MN4", k));
  EXPECT_TRUE(keys.Load(Write("empty.yaml", "")).ok());
  EXPECT_EQ(keys.Size(), 0u);
}

// A key is replaced without losing frames: the file lists the new key and
// the old one, and both are tried, the new one first.
TEST_F(KeyFile, TwoKeysPerStationWhileOneIsReplaced) {
  KeyStore keys;
  ASSERT_TRUE(keys.Load(Write("keys.yaml",
                              "MN1: [\"1111111111111111\", \"0000000000000000\"]\n"
                              "MN2:\n  - \"2222222222222222\"\n"))
                  .ok());
  protocol::Sm4Keys k{};
  ASSERT_TRUE(keys.Find("MN1", k));
  ASSERT_EQ(k.count, 2u);
  EXPECT_EQ(std::string(k.key[0].begin(), k.key[0].end()), "1111111111111111");
  EXPECT_EQ(std::string(k.key[1].begin(), k.key[1].end()), "0000000000000000");
  ASSERT_TRUE(keys.Find("MN2", k));
  EXPECT_EQ(k.count, 1u);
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
      {"MN1: \"" + secret + "\"\n", 0620, "可被其他用户修改(权限 0620)"},
      {"MN1: \"" + secret + "\"\n", 0602, "可被其他用户修改(权限 0602)"},
      {"MN1: \"" + secret + "1\"\n", 0600, "第1行: 密钥不是16个字符"},
      {"MN1: \"" + secret + "\"\nMN1: \"" + secret + "\"\n", 0600, "第2行: 站点与第1行重复"},
      {"- \"" + secret + "\"\n", 0600, "应为 MN: 密钥 的映射"},
      {"MN1: [\"" + secret + "\", \"" + secret + "\", \"" + secret + "\"]\n", 0600,
       "第1行: 一个站点有一个或两个密钥"},
      {"MN1: [\"" + secret + "\", \"short\"]\n", 0600, "第1行: 密钥不是16个字符"},
      {"MN1: {\"" + secret + "\"\n", 0600, "不是有效的 YAML"},
      // Columns swapped: the keys stand where the MNs belong.
      {secret + ": MN2025001\n", 0600, "第1行: 密钥不是16个字符"},
      {"\n" + secret + ": \"0000000000000000\"\n" + secret + ": \"1111111111111111\"\n", 0600,
       "第3行: 站点与第2行重复"},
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

// A FIFO at the key path is refused at once: opening it for reading would
// wait for a writer and hold up the start or the SIGHUP thread.
TEST_F(KeyFile, FifoIsRefusedWithoutWaiting) {
  const std::string path = (dir_ / "keys.yaml").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  Status st = OkStatus();
  std::thread t([&] {
    KeyStore keys;
    st = keys.Load(path);
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // Release the blocked open so that the test can end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    t.join();
    if (fd >= 0) ::close(fd);
    FAIL() << "loading a FIFO blocked";
  }
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("不是普通文件"), std::string::npos) << st.error().message();
}

// A blank file on reload (emptied by mistake, or caught while an editor
// rewrites it) keeps the keys in force with a warning; "{}" clears them.
TEST_F(KeyFile, BlankFileOnReloadKeepsTheKeysUnlessItSaysSo) {
  const std::string path = Write("keys.yaml", "MN1: \"0000000000000000\"\n");
  KeyStore keys;
  ASSERT_TRUE(keys.Load(path).ok());
  protocol::Sm4Keys k{};
  for (const char* blank : {"", "# all keys moved\n", "\n\n"}) {
    Write("keys.yaml", blank);
    std::string warning;
    ASSERT_TRUE(keys.Reload(&warning).ok());
    EXPECT_TRUE(keys.Find("MN1", k)) << blank;
    EXPECT_NE(warning.find("为空, 继续使用原有密钥 (1 个站点)"), std::string::npos) << warning;
  }
  Write("keys.yaml", "{}\n");
  std::string warning;
  ASSERT_TRUE(keys.Reload(&warning).ok());
  EXPECT_TRUE(warning.empty()) << warning;
  EXPECT_FALSE(keys.Find("MN1", k));
  EXPECT_EQ(keys.Size(), 0u);
}

TEST_F(KeyFile, ReloadAddsStationsAndKeepsTheOldKeysOnFailure) {
  const std::string path = Write("keys.yaml", "MN1: \"0000000000000000\"\n");
  KeyStore keys;
  ASSERT_TRUE(keys.Load(path).ok());
  Write("keys.yaml", "MN1: \"0000000000000000\"\nMN2: \"1111111111111111\"\n");
  ASSERT_TRUE(keys.Reload().ok());
  protocol::Sm4Keys k{};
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
