#include "runtime/outbox/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hj::outbox {
namespace {

namespace fs = std::filesystem;

Record Rec(std::uint64_t seq, std::string payload = "{}",
           mq::TopicParts topic = {"hj212", "data", "mn"}) {
  return Record{seq, std::move(topic), std::move(payload), {}};
}

std::unique_ptr<Spool> OpenOk(const fs::path& dir, std::vector<Record>& replay,
                              std::int64_t maxDisk = 1LL << 30) {
  auto r = Spool::Open(dir.string(), maxDisk, replay);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

std::vector<std::uint64_t> Seqs(const std::vector<Record>& rs) {
  std::vector<std::uint64_t> out;
  for (const auto& r : rs) out.push_back(r.seq);
  return out;
}

std::vector<std::string> SegFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("seg-")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t SegBytes(const fs::path& dir) {
  std::int64_t total = 0;
  for (const auto& n : SegFiles(dir)) total += static_cast<std::int64_t>(fs::file_size(dir / n));
  return total;
}

std::string Seg(std::uint64_t first) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "seg-%020llu.log", static_cast<unsigned long long>(first));
  return buf;
}

TEST(Spool, ReplaysUndeliveredRecordsInOrderAfterRestart) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "spool";
  const std::vector<Record> want = {
      Rec(1, R"({"v":1})"),
      Rec(2, std::string("\0\xff\n", 3), {"t", "", "监测点"}),
      Rec(3, "", {}),
      Rec(7, std::string(300, 'x')),
  };
  std::vector<Record> replay;
  {
    auto s = OpenOk(dir, replay);
    ASSERT_TRUE(s);
    EXPECT_TRUE(replay.empty());
    EXPECT_EQ(s->LastSeq(), 0u);
    for (const auto& r : want) ASSERT_TRUE(s->Append(r).ok());
    EXPECT_FALSE(s->Append(Rec(7)).ok()) << "seq must increase";
    EXPECT_EQ(s->DiskBytes(), SegBytes(dir));
    // No Sync: what Append wrote is in the file and survives the process.
  }
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  {
    auto s = OpenOk(dir, replay);
    ASSERT_TRUE(s);
    ASSERT_EQ(replay.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(replay[i].seq, want[i].seq);
      EXPECT_EQ(replay[i].topic, want[i].topic);
      EXPECT_EQ(replay[i].payload, want[i].payload);
    }
    EXPECT_EQ(s->LastSeq(), 7u);
    EXPECT_EQ(s->DiskBytes(), SegBytes(dir));
    ASSERT_TRUE(s->Append(Rec(8)).ok());
    EXPECT_EQ(SegFiles(dir), (std::vector<std::string>{Seg(1), Seg(8)}));
  }
  auto s = OpenOk(dir.string() + "/", replay);
  EXPECT_EQ(Seqs(replay), (std::vector<std::uint64_t>{1, 2, 3, 7, 8}));
}

TEST(Spool, DeliveredMarkKeepsDeliveredRecordsFromReplay) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "spool";
  std::vector<Record> replay;
  {
    auto s = OpenOk(dir, replay);
    for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(s->Append(Rec(i)).ok());
    ASSERT_TRUE(s->Delivered(3).ok());
    ASSERT_TRUE(s->Sync().ok());
  }
  {
    auto s = OpenOk(dir, replay);
    EXPECT_EQ(Seqs(replay), (std::vector<std::uint64_t>{4, 5}));
    // Not synced: the mark may lag, so 4 comes again (at least once).
    ASSERT_TRUE(s->Delivered(4).ok());
  }
  {
    auto s = OpenOk(dir, replay);
    EXPECT_EQ(Seqs(replay), (std::vector<std::uint64_t>{4, 5}));
    // seg-1 is no longer written, so delivering it all removes it at once,
    // behind a durable mark.
    ASSERT_TRUE(s->Delivered(5).ok());
    EXPECT_TRUE(SegFiles(dir).empty());
    EXPECT_EQ(s->DiskBytes(), 0);
  }
  auto s = OpenOk(dir, replay);
  EXPECT_TRUE(replay.empty());
  // Every number up to 5 is taken: handing one out again would let the mark
  // swallow its record at the next start.
  EXPECT_EQ(s->LastSeq(), 5u);
}

TEST(Spool, RollsOverSegmentsAndRemovesThemOnceDelivered) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "spool";
  std::vector<Record> replay;
  const std::string mib(1 << 20, 'p');
  {
    auto s = OpenOk(dir, replay);
    for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(s->Append(Rec(i, mib)).ok());
    // Seven records of a little over 1 MiB fill an 8 MiB segment.
    EXPECT_EQ(SegFiles(dir), (std::vector<std::string>{Seg(1), Seg(8)}));
    EXPECT_EQ(s->DiskBytes(), SegBytes(dir));
    ASSERT_TRUE(s->Delivered(6).ok());
    EXPECT_EQ(SegFiles(dir).size(), 2u);
    ASSERT_TRUE(s->Delivered(7).ok());
    EXPECT_EQ(SegFiles(dir), (std::vector<std::string>{Seg(8)}));
    EXPECT_EQ(s->DiskBytes(), SegBytes(dir));
    // The segment being written stays while the disk bound is far.
    ASSERT_TRUE(s->Delivered(10).ok());
    EXPECT_EQ(SegFiles(dir), (std::vector<std::string>{Seg(8)}));
    ASSERT_TRUE(s->Sync().ok());
  }
  auto s = OpenOk(dir, replay);
  EXPECT_TRUE(replay.empty());
  EXPECT_TRUE(SegFiles(dir).empty()) << "a fully delivered segment is removed at start";
  EXPECT_EQ(s->DiskBytes(), 0);
}

void FlipByte(const fs::path& f, std::int64_t at) {
  std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(at);
  char c = 0;
  io.get(c);
  io.seekp(at);
  io.put(static_cast<char>(c ^ 0x10));
}

void AppendBytes(const fs::path& f, const std::string& bytes) {
  std::ofstream out(f, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A record header with a sound checksum whose length is past any sane record.
std::string HugeHeader() {
  std::string h(12, '\0');
  const std::uint32_t len = 100u << 20;
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(len >> (8 * i));
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(h.data()), 8));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(crc >> (8 * i));
  return h;
}

// Three records in one segment, damaged as by a power loss or a bad disk:
// what is readable is replayed, the damage costs one warning naming the
// file and the offset, and the next record goes to a new segment.
TEST(Spool, SkipsTornAndCorruptRecordsWithOneWarning) {
  struct Case {
    const char* name;
    // Damages the segment; ends[i] is where record i+1 ends (ends[-1] = 0).
    std::function<void(const fs::path&, const std::vector<std::int64_t>&)> damage;
    std::vector<std::uint64_t> want;
    const char* warning;
    int at;  // index into offsets {0, end1, end2, end3} of the warned record
  };
  const std::vector<Case> cases = {
      {"last record cut in its body",
       [](auto& f, auto& ends) { fs::resize_file(f, ends[2] - 5); },
       {1, 2},
       "不完整",
       2},
      {"last record cut in its header",
       [](auto& f, auto& ends) { fs::resize_file(f, ends[1] + 7); },
       {1, 2},
       "不完整",
       2},
      {"zeros after the last record",
       [](auto& f, auto&) { AppendBytes(f, std::string(4096, '\0')); },
       {1, 2, 3},
       "头损坏",
       3},
      {"length past the sane maximum",
       [](auto& f, auto&) { AppendBytes(f, HugeHeader()); },
       {1, 2, 3},
       "头损坏",
       3},
      {"flipped payload byte of the middle record",
       [](auto& f, auto& ends) { FlipByte(f, ends[1] - 3); },
       {1, 3},
       "校验失败",
       1},
      {"flipped seq byte of the middle record",
       [](auto& f, auto& ends) { FlipByte(f, ends[0] + 12); },
       {1, 3},
       "校验失败",
       1},
      {"flipped length byte of the middle record",
       [](auto& f, auto& ends) { FlipByte(f, ends[0] + 1); },
       {1},
       "头损坏",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "spool";
    const fs::path seg = dir / Seg(1);
    std::vector<Record> replay;
    std::vector<std::int64_t> ends;
    {
      auto s = OpenOk(dir, replay);
      for (std::uint64_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(s->Append(Rec(i, std::string(40 + i, 'a'))).ok());
        ends.push_back(s->DiskBytes());
      }
    }
    c.damage(seg, ends);
    const std::vector<std::int64_t> offsets = {0, ends[0], ends[1], ends[2]};

    auto logs = test::LogCapture::Install();
    {
      auto s = OpenOk(dir, replay);
      ASSERT_TRUE(s);
      EXPECT_EQ(Seqs(replay), c.want);
      EXPECT_EQ(logs->Count("", "WARN"), 1u);
      const std::string where = seg.string() + " 偏移 " + std::to_string(offsets[c.at]);
      EXPECT_EQ(logs->Count(where, "WARN"), 1u) << where;
      EXPECT_EQ(logs->Count(c.warning, "WARN"), 1u);
      ASSERT_TRUE(s->Append(Rec(4)).ok());
    }
    auto want = c.want;
    want.push_back(4);
    auto s = OpenOk(dir, replay);
    EXPECT_EQ(Seqs(replay), want);
    EXPECT_EQ(SegFiles(dir), (std::vector<std::string>{Seg(1), Seg(4)}));
  }
}

TEST(Spool, RefusesAppendsPastMaxDiskBytes) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "spool";
  std::vector<Record> replay;
  const std::int64_t recBytes = 12 + 8 + 4 + (4 + 5) + (4 + 4) + (4 + 2) + 100;
  {
    auto s = OpenOk(dir, replay, 3 * recBytes + 10);
    for (std::uint64_t i = 1; i <= 3; ++i)
      ASSERT_TRUE(s->Append(Rec(i, std::string(100, 'v'))).ok());
    ASSERT_EQ(s->DiskBytes(), 3 * recBytes);
    Status st = s->Append(Rec(4, std::string(100, 'v')));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("发送缓存目录已满: " + dir.string()), std::string::npos)
        << st.error().message();
    EXPECT_EQ(s->DiskBytes(), 3 * recBytes);
    EXPECT_EQ(SegBytes(dir), 3 * recBytes) << "a refused record writes nothing";
    // Delivered records in the segment being written free their space when
    // they crowd the bound.
    ASSERT_TRUE(s->Delivered(3).ok());
    EXPECT_EQ(s->DiskBytes(), 0);
    ASSERT_TRUE(s->Append(Rec(4, std::string(100, 'v'))).ok());
  }
  auto s = OpenOk(dir, replay, 3 * recBytes + 10);
  EXPECT_EQ(Seqs(replay), (std::vector<std::uint64_t>{4}));
}

TEST(Spool, OpenFailsWithPathAndReason) {
  test::TempDir tmp;
  ASSERT_TRUE(test::WriteFile(tmp.File("file"), "x"));
  std::vector<Record> replay;
  const std::string underFile = (tmp.path() / "file" / "spool").string();
  auto r = Spool::Open(underFile, 0, replay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "创建发送缓存目录失败: " + underFile + ": Not a directory");

  const std::string dir = (tmp.path() / "spool").string();
  auto first = OpenOk(dir, replay);
  ASSERT_TRUE(first);
  auto second = Spool::Open(dir, 0, replay);
  ASSERT_FALSE(second.ok()) << "two spools on one folder would corrupt each other";
  EXPECT_EQ(second.error().message(), "发送缓存目录已被另一进程使用: " + dir);

  if (::geteuid() != 0) {  // root writes anywhere
    const std::string ro = (tmp.path() / "ro").string();
    ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
    auto r3 = Spool::Open(ro, 0, replay);
    ASSERT_FALSE(r3.ok());
    EXPECT_NE(r3.error().message().find("Permission denied"), std::string::npos)
        << r3.error().message();
  }
}

// The outbox appends under its own lock while the publisher reports
// deliveries and a timer syncs: afterwards exactly the undelivered records
// come back, in order.
TEST(Spool, ConcurrentAppendDeliveredAndSync) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "spool";
  constexpr std::uint64_t kN = 20000;
  std::vector<Record> replay;
  {
    auto s = OpenOk(dir, replay);
    std::atomic<std::uint64_t> appended{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (std::uint64_t i = 1; i <= kN; ++i) {
        ASSERT_TRUE(s->Append(Rec(i, std::string(1000, 'w'))).ok());
        appended.store(i, std::memory_order_release);
      }
    });
    std::thread publisher([&] {
      std::uint64_t d = 0;
      while (d < kN / 2) {
        std::uint64_t a = std::min(appended.load(std::memory_order_acquire), kN / 2);
        if (a > d) {
          ASSERT_TRUE(s->Delivered(a).ok());
          d = a;
        } else {
          std::this_thread::yield();
        }
      }
    });
    std::thread syncer([&] {
      while (!done.load()) {
        ASSERT_TRUE(s->Sync().ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    writer.join();
    publisher.join();
    done = true;
    syncer.join();
    ASSERT_TRUE(s->Sync().ok());
    EXPECT_EQ(s->DiskBytes(), SegBytes(dir));
    EXPECT_LT(SegFiles(dir).size(), 3u) << "delivered segments are removed";
  }
  auto s = OpenOk(dir, replay);
  ASSERT_EQ(replay.size(), kN / 2);
  for (std::uint64_t i = 0; i < kN / 2; ++i) ASSERT_EQ(replay[i].seq, kN / 2 + 1 + i);
}

}  // namespace
}  // namespace hj::outbox
