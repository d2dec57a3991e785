/*
 * Checks the rotating log file: when it moves on to a new file, how backups are named, compressed
 * and removed by count or age, and that concurrent writers neither lose nor tear a record. The
 * fixture gives each of its tests a folder of its own, where the test writes through a
 * RotatingFileSink and reads back the live file and the backups. Work on backups can go on after
 * Write returns, so a test calls WaitIdle before it inspects them.
 */
#include "runtime/log/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace hj::log {
namespace {

namespace fs = std::filesystem;

// The folder name holds the process id and the test name, so test processes running side by side
// do not share files.
class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hj_rot_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name = "app.log") { return (dir_ / name).string(); }

  static std::string ReadPlain(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Returns the unpacked content, or an empty string if the file cannot be opened, so a missing
  // backup shows up as a failed comparison.
  static std::string ReadGz(const fs::path& p) {
    gzFile g = gzopen(p.c_str(), "rb");
    std::string out;
    if (!g) return out;
    char buf[4096];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(g);
    return out;
  }

  // Backup files in the folder (not the live file), sorted by name.
  std::vector<std::string> Backups() {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "app.log") v.push_back(e.path().filename().string());
    // Sorting by name also sorts by age, because the UTC stamp in a backup name has a fixed width
    // and runs from year to millisecond. AllContent relies on this.
    std::sort(v.begin(), v.end());
    return v;
  }

  // Everything written, oldest backup first, then the live file.
  std::string AllContent() {
    std::string all;
    for (auto& b : Backups()) all += b.ends_with(".gz") ? ReadGz(dir_ / b) : ReadPlain(dir_ / b);
    return all + ReadPlain(dir_ / "app.log");
  }

  fs::path dir_;
};

// The stamp goes before the last extension only (x.tar.log becomes x.tar-….log) or at the end if
// there is none. Milliseconds are padded to three digits, so 7 is written as 007.
TEST(BackupNameTest, UtcStampWithMillisBeforeExtension) {
  // 2024-05-06T08:09:10.123Z
  std::int64_t ms = 1714982950123;
  EXPECT_EQ(BackupName("/var/log/app.log", ms), "/var/log/app-2024-05-06T08-09-10.123.log");
  EXPECT_EQ(BackupName("app", ms), "app-2024-05-06T08-09-10.123");
  EXPECT_EQ(BackupName("d/x.tar.log", 1714982950007), "d/x.tar-2024-05-06T08-09-10.007.log");
}

TEST_F(RotatingFileTest, RotatesBeforeExceedingAndCompressesBackups) {
  // Here the limit is 100 bytes, and the two zeros mean that backups are not limited by count or
  // age. A record is 30 or 31 bytes long, so three fit in a file and a fourth would exceed the
  // limit: 40 records make 13 backups and leave one record in the live file.
  RotatingFileSink sink({Path(), 100, 0, 0});
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    std::string rec = "record " + std::to_string(i) + " " + std::string(20, 'x') + "\n";
    expected += rec;
    sink.Write(rec);
  }
  sink.WaitIdle();
  auto backups = Backups();
  ASSERT_GE(backups.size(), 10u);
  static const std::regex name(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");
  for (auto& b : backups) {
    EXPECT_TRUE(std::regex_match(b, name)) << b;
    std::string content = ReadGz(dir_ / b);
    EXPECT_LE(content.size(), 100u);
    EXPECT_EQ(content.back(), '\n');
  }
  EXPECT_LE(fs::file_size(Path()), 100u);
  // Nothing is lost, even with several rotations in one millisecond.
  EXPECT_EQ(AllContent(), expected);
}

TEST_F(RotatingFileTest, AppendsToExistingFileAndDropsOversizedRecords) {
  { std::ofstream(Path()) << "old\n"; }
  RotatingFileSink sink({Path(), 50, 0, 0});
  sink.Write(std::string(51, 'y'));  // larger than the file may ever be
  sink.Write("new\n");
  sink.WaitIdle();
  EXPECT_EQ(ReadPlain(Path()), "old\nnew\n");
  EXPECT_TRUE(Backups().empty());
  // An existing file that cannot take the next record is rotated at first open.
  { std::ofstream(Path("b.log")) << std::string(45, 'z'); }
  // 45 bytes are there and the record adds 11; 56 is over the limit of 50, so the old content is
  // moved away before the first write.
  RotatingFileSink other({Path("b.log"), 50, 0, 0});
  other.Write("0123456789\n");
  other.WaitIdle();
  EXPECT_EQ(ReadPlain(Path("b.log")), "0123456789\n");
}

// A line is 23 bytes long and the limit is 30, so each write after the first one rotates. That
// makes nine backups, of which two may stay.
TEST_F(RotatingFileTest, RotationCountKeepsNewestBackups) {
  RotatingFileSink sink({Path(), 30, 2, 0});
  for (int i = 0; i < 10; ++i) {
    sink.Write("line " + std::to_string(i) + " " + std::string(15, 'a') + "\n");
    // Lets the work on one backup finish before the next rotation begins.
    sink.WaitIdle();
  }
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  // The newest two backups hold lines 7 and 8; line 9 is in the live file.
  EXPECT_EQ(ReadGz(dir_ / backups[0]).rfind("line 7", 0), 0u);
  EXPECT_EQ(ReadGz(dir_ / backups[1]).rfind("line 8", 0), 0u);
  EXPECT_EQ(ReadPlain(Path()).rfind("line 9", 0), 0u);
}

// All these files are created just now, so their age can come only from the stamp in the name. The
// young backup is kept but compressed, and the file with another prefix stays although its stamp
// is far older.
TEST_F(RotatingFileTest, MaxAgeRemovesOldBackupsAtFirstOpen) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string oldPlain = BackupName(Path(), now - 3 * 86400000ll);
  std::string oldGz = BackupName(Path(), now - 5 * 86400000ll) + ".gz";
  std::string young = BackupName(Path(), now - 3600000);
  std::string unrelated = Path("other-2000-01-01T00-00-00.000.log");
  for (auto& p : {oldPlain, oldGz, young, unrelated}) std::ofstream(p) << "x\n";
  // The size limit of 1 MiB is never reached, so it is opening the file for the first record that
  // sets off the clean-up, not a rotation.
  RotatingFileSink sink({Path(), 1 << 20, 0, 2});
  sink.Write("r\n");
  sink.WaitIdle();
  EXPECT_FALSE(fs::exists(oldPlain));
  EXPECT_FALSE(fs::exists(oldGz));
  EXPECT_FALSE(fs::exists(young));
  EXPECT_EQ(ReadGz(young + ".gz"), "x\n");
  EXPECT_TRUE(fs::exists(unrelated));
}

// Missing folders are created on the way to the file. Where that is impossible the records are
// dropped, and Write must return normally, also when it is called again after a failure.
TEST_F(RotatingFileTest, CreatesFolderAndSurvivesUnwritablePath) {
  RotatingFileSink sink({Path("sub/dir/app.log"), 1000, 0, 0});
  sink.Write("a\n");
  EXPECT_EQ(ReadPlain(dir_ / "sub/dir/app.log"), "a\n");

  { std::ofstream(Path("file")) << ""; }
  RotatingFileSink bad({Path("file/app.log"), 1000, 0, 0});  // a file where a folder must be
  bad.Write("lost\n");
  bad.Write("lost\n");
  bad.WaitIdle();
  EXPECT_FALSE(fs::exists(Path("file/app.log")));
}

TEST_F(RotatingFileTest, ConcurrentJsonRecordsThroughLoggerStayWhole) {
  // The logger and the test share the sink, so the test can still wait for it after the threads
  // have finished.
  auto sink = std::make_shared<RotatingFileSink>(RotatingFileOptions{Path(), 64 << 10, 0, 0});
  Config cfg;
  cfg.Format = "json";
  cfg.syslog = {"svc", "proj"};
  InitLoggerWithSink(cfg, sink);
  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      Logger l = WithContext(Context().WithModule("m").WithTable("t").WithGroup("g"));
      for (int i = 0; i < kPerThread; ++i) l.Infof("t{} r{} {}", t, i, std::string(i % 200, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  sink->WaitIdle();
  std::set<std::pair<int, int>> seen;
  std::istringstream in(AllContent());
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);  // throws on a torn record
    int t, i;
    ASSERT_EQ(std::sscanf(j["msg"].get<std::string>().c_str(), "t%d r%d", &t, &i), 2);
    seen.insert({t, i});
    EXPECT_EQ(j["group"], "g");
    ++lines;
  }
  // Makes sure that files really were rotated while the threads were writing; otherwise the counts
  // below would prove little.
  EXPECT_GT(Backups().size(), 5u);
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
  // The line count alone could hide a lost record behind a doubled one; the set of distinct pairs
  // rules that out.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace hj::log
