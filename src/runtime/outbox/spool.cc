// The outbox's disk mirror in segment files.
//
// Folder content:
//   seg-<seq of the first record, 20 digits>.log   records, append-only; a new
//                                   segment starts at 8 MiB and at every Open
//   delivered                       highest delivered seq, decimal and "\n"
//   delivered.tmp                   a new mark before it is renamed over the old
//   lock                            flock'ed while a process uses the folder
//
// Record, integers little-endian:
//   u32 bodyLen | u32 crc32(body) | u32 crc32(the 8 bytes before it) | body
//   body = u64 seq | u32 partCount | partCount x (u32 len | bytes)
//          [| u32 len | message id] | payload
// The message id is there when bit 31 of partCount is set (records written
// before ids existed never have it).
// The header carries its own checksum so that a damaged length (the rest of
// the segment cannot be framed) is told apart from a damaged body (only that
// record is skipped).
#include "runtime/outbox/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "runtime/log/logger.h"

namespace hj::outbox {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint32_t kHasId = 0x80000000u;     // in partCount
constexpr std::size_t kMaxBodyBytes = 64u << 20;  // a larger length prefix is damage
// A segment is rolled over at 8 MiB, or at an eighth of a smaller disk
// bound, so that delivered records free the space in steps.
constexpr std::int64_t kSegmentBytes = 8 << 20;
constexpr std::int64_t kMinSegmentBytes = 64 << 10;
constexpr std::size_t kKeepBufferBytes = 1 << 20;  // encode buffer kept between appends
constexpr std::string_view kSegPrefix = "seg-";
constexpr std::string_view kSegSuffix = ".log";
constexpr std::size_t kSeqDigits = 20;
constexpr const char* kMarkName = "delivered";
constexpr const char* kMarkTmpName = "delivered.tmp";
constexpr const char* kLockName = "lock";

std::string ErrnoText(int e) {
  char buf[256];
  return ::strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}

Error SysError(std::string_view what, const std::string& path, int e) {
  return Error(fmt::format("{}: {}: {}", what, path, ErrnoText(e)));
}

// An owned descriptor. Segment descriptors are shared with Sync so that a
// segment rolled over or removed meanwhile is not closed under its fdatasync.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}
std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}
std::uint32_t Crc(const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(p), n));
}

// Encodes r as one record into out; false when it is too large to be read back.
bool Encode(const Record& r, std::string& out) {
  std::size_t body = 8 + 4 + r.payload.size();
  for (const auto& part : r.topic) body += 4 + part.size();
  if (!r.messageId.empty()) body += 4 + r.messageId.size();
  if (body > kMaxBodyBytes) return false;
  out.resize(kHeaderBytes + body);
  char* p = out.data() + kHeaderBytes;
  PutU64(p, r.seq);
  PutU32(p + 8, static_cast<std::uint32_t>(r.topic.size()) | (r.messageId.empty() ? 0 : kHasId));
  p += 12;
  auto put = [&](const std::string& text) {
    PutU32(p, static_cast<std::uint32_t>(text.size()));
    std::memcpy(p + 4, text.data(), text.size());
    p += 4 + text.size();
  };
  for (const auto& part : r.topic) put(part);
  if (!r.messageId.empty()) put(r.messageId);
  std::memcpy(p, r.payload.data(), r.payload.size());
  PutU32(out.data(), static_cast<std::uint32_t>(body));
  PutU32(out.data() + 4, Crc(out.data() + kHeaderBytes, body));
  PutU32(out.data() + 8, Crc(out.data(), 8));
  return true;
}

// Decodes a body whose checksum held; false when its framing does not add up.
bool DecodeBody(std::string_view b, Record& r) {
  if (b.size() < 12) return false;
  r.seq = GetU64(b.data());
  std::uint32_t parts = GetU32(b.data() + 8);
  const bool hasId = (parts & kHasId) != 0;
  parts &= ~kHasId;
  b.remove_prefix(12);
  if (parts > b.size() / 4) return false;
  auto take = [&](std::string_view& out) {
    if (b.size() < 4) return false;
    std::uint32_t n = GetU32(b.data());
    b.remove_prefix(4);
    if (n > b.size()) return false;
    out = b.substr(0, n);
    b.remove_prefix(n);
    return true;
  };
  r.topic.clear();
  r.topic.reserve(parts);
  std::string_view text;
  for (std::uint32_t i = 0; i < parts; ++i) {
    if (!take(text)) return false;
    r.topic.emplace_back(text);
  }
  r.messageId.clear();
  if (hasId) {
    if (!take(text)) return false;
    r.messageId.assign(text);
  }
  r.payload.assign(b);
  return true;
}

std::string SegName(std::uint64_t firstSeq) {
  return fmt::format("{}{:0{}}{}", kSegPrefix, firstSeq, kSeqDigits, kSegSuffix);
}

std::optional<std::uint64_t> ParseSegName(std::string_view name) {
  if (name.size() != kSegPrefix.size() + kSeqDigits + kSegSuffix.size() ||
      !name.starts_with(kSegPrefix) || !name.ends_with(kSegSuffix))
    return std::nullopt;
  std::string_view digits = name.substr(kSegPrefix.size(), kSeqDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Writes all of p; the bytes written so far stay in `done` on failure.
bool WriteAll(int fd, const char* p, std::size_t n, std::size_t& done, int& err) {
  done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (w == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Reads n bytes at off (fewer only at the end of the file); -1 with errno set.
ssize_t ReadAt(int fd, char* p, std::size_t n, off_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// mkdir -p with mode 0700 for the folders it creates.
Status MakeDirs(const std::string& dir) {
  auto fail = [&](int e) { return SysError("创建发送缓存目录失败", dir, e); };
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  return {};
}

struct Segment {
  std::uint64_t firstSeq = 0;  // from the file name
  std::uint64_t lastSeq = 0;   // of the last readable record; 0: none
  std::int64_t bytes = 0;
  std::string path;
};

// Reads a file forward through a window of 1 MiB (or one record, when
// larger), so that small records do not cost a system call each.
class Window {
 public:
  explicit Window(int fd) : fd_(fd) {}
  // [off, off + n) of the file, which the caller knows to be that long;
  // null with `err` set on a read error.
  const char* Get(std::int64_t off, std::size_t n, int& err) {
    if (off >= start_ && off + static_cast<std::int64_t>(n) <= start_ + len_)
      return buf_.data() + (off - start_);
    buf_.resize(std::max(n, kWindowBytes));
    ssize_t got = ReadAt(fd_, buf_.data(), buf_.size(), off);
    if (got < 0) {
      err = errno;
      return nullptr;
    }
    start_ = off;
    len_ = got;
    if (static_cast<std::size_t>(got) < n) {  // the file shrank under us
      err = EIO;
      return nullptr;
    }
    return buf_.data();
  }

 private:
  static constexpr std::size_t kWindowBytes = 1 << 20;
  int fd_;
  std::string buf_;
  std::int64_t start_ = 0;
  std::int64_t len_ = 0;
};

// Appends the records of `seg` above `mark` to replay. File order is seq
// order; a record whose seq does not increase over `lastSeen` is skipped.
// Damage costs one warning per skipped stretch, never an error: only a
// failing system call is one.
Status ReadSegment(Segment& seg, std::uint64_t mark, std::uint64_t& lastSeen,
                   std::vector<Record>& replay) {
  int raw = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return SysError("读取发送缓存文件失败", seg.path, errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("读取发送缓存文件失败", seg.path, errno);
  const std::int64_t size = st.st_size;
  seg.bytes = size;
  Window win(fd.get());
  int err = 0;
  std::int64_t off = 0;
  while (off < size) {
    const std::int64_t left = size - off;
    if (left < static_cast<std::int64_t>(kHeaderBytes)) {
      log::Warnf("发送缓存记录不完整，已跳过: {} 偏移 {}", seg.path, off);
      break;
    }
    const char* hdr = win.Get(off, kHeaderBytes, err);
    if (!hdr) return SysError("读取发送缓存文件失败", seg.path, err);
    const std::uint32_t len = GetU32(hdr);
    const std::uint32_t bodyCrc = GetU32(hdr + 4);
    if (Crc(hdr, 8) != GetU32(hdr + 8) || len > kMaxBodyBytes) {
      log::Warnf("发送缓存记录头损坏，跳过文件其余部分: {} 偏移 {}", seg.path, off);
      break;
    }
    if (static_cast<std::int64_t>(len) > left - static_cast<std::int64_t>(kHeaderBytes)) {
      log::Warnf("发送缓存记录不完整，已跳过: {} 偏移 {}", seg.path, off);
      break;
    }
    const char* body = win.Get(off + kHeaderBytes, len, err);
    if (!body) return SysError("读取发送缓存文件失败", seg.path, err);
    const std::int64_t at = off;
    off += static_cast<std::int64_t>(kHeaderBytes + len);
    Record r;
    // A delivered record is checked but not decoded.
    const bool sound = Crc(body, len) == bodyCrc && len >= 8;
    if (sound && GetU64(body) <= mark) {
      r.seq = GetU64(body);
    } else if (!sound || !DecodeBody(std::string_view(body, len), r)) {
      log::Warnf("发送缓存记录校验失败，已跳过: {} 偏移 {}", seg.path, at);
      continue;
    }
    if (r.seq <= lastSeen) {
      log::Warnf("发送缓存记录序号未递增，已跳过: {} 偏移 {}", seg.path, at);
      continue;
    }
    lastSeen = r.seq;
    seg.lastSeq = r.seq;
    if (r.seq > mark) replay.push_back(std::move(r));
  }
  return {};
}

// The delivered mark; 0 when absent or unreadable (everything is replayed).
Result<std::uint64_t> ReadMark(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::uint64_t{0};
    return SysError("读取发送缓存标记失败", path, errno);
  }
  Fd fd(raw);
  char buf[32];
  ssize_t n = ReadAt(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return SysError("读取发送缓存标记失败", path, errno);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, v);
  if (ec != std::errc() || end == buf || end + 1 != buf + n || *end != '\n') {
    log::Warnf("发送缓存标记无法识别，重放全部记录: {}", path);
    return std::uint64_t{0};
  }
  return v;
}

class FileSpool final : public Spool {
 public:
  FileSpool(std::string dir, std::int64_t maxDiskBytes, int lockFd, int dirFd,
            std::deque<Segment> segs, std::uint64_t mark, std::uint64_t lastSeq)
      : dir_(std::move(dir)),
        maxDisk_(maxDiskBytes),
        segmentBytes_(maxDiskBytes > 0
                          ? std::clamp(maxDiskBytes / 8, kMinSegmentBytes, kSegmentBytes)
                          : kSegmentBytes),
        lock_(lockFd),
        dirFd_(dirFd),
        markOnDisk_(mark),
        closed_(std::move(segs)),
        lastSeq_(lastSeq),
        delivered_(mark) {
    std::int64_t total = 0;
    for (const auto& s : closed_) total += s.bytes;
    diskBytes_.store(total);
  }

  Status Append(const Record& r) override {
    std::lock_guard lk(mu_);
    if (r.seq <= lastSeq_)
      return Error(fmt::format("发送缓存记录序号未递增: {} <= {}", r.seq, lastSeq_));
    if (!Encode(r, buf_)) return Error(fmt::format("发送缓存记录过大: 序号 {}", r.seq));
    const auto n = static_cast<std::int64_t>(buf_.size());
    const std::int64_t disk = diskBytes_.load(std::memory_order_relaxed);
    if (maxDisk_ > 0 && disk + n > maxDisk_)
      return Error(
          fmt::format("发送缓存目录已满: {}: 已用 {} 字节, 上限 {} 字节", dir_, disk, maxDisk_));
    if (cur_ && cur_->bytes > 0 && cur_->bytes + n > segmentBytes_) RollOverLocked();
    if (!cur_) HJ_RETURN_IF_ERROR(OpenSegmentLocked(r.seq));
    std::size_t done = 0;
    int err = 0;
    if (!WriteAll(curFd_->get(), buf_.data(), buf_.size(), done, err)) {
      // Take a partial record back so that later records stay readable;
      // when that fails too, later records go to a new segment.
      Error e = SysError("写入发送缓存失败", cur_->path, err);
      if (done > 0 && ::ftruncate(curFd_->get(), cur_->bytes) != 0) {
        cur_->bytes += static_cast<std::int64_t>(done);
        diskBytes_.fetch_add(static_cast<std::int64_t>(done), std::memory_order_relaxed);
        RollOverLocked();
      }
      return e;
    }
    cur_->bytes += n;
    cur_->lastSeq = r.seq;
    lastSeq_ = r.seq;
    diskBytes_.fetch_add(n, std::memory_order_relaxed);
    if (buf_.capacity() > kKeepBufferBytes) std::string().swap(buf_);
    return {};
  }

  Status Delivered(std::uint64_t upTo) override {
    {
      std::lock_guard lk(mu_);
      if (upTo <= delivered_) return {};
      delivered_ = upTo;
      // The segment being written is kept (no file churn while the broker
      // keeps up) unless its delivered records crowd the disk bound.
      if (cur_ && cur_->lastSeq <= upTo && maxDisk_ > 0 &&
          diskBytes_.load(std::memory_order_relaxed) > maxDisk_ / 2)
        RollOverLocked();
      if (closed_.empty() || closed_.front().lastSeq > upTo) return {};
    }
    // Segments are removed only once a durable mark covers them: were the
    // mark lost afterwards, the seq numbers it covered could be handed out
    // again and their records taken for delivered at the next start.
    std::lock_guard mk(markMu_);
    HJ_RETURN_IF_ERROR(WriteMarkLocked());
    std::vector<Segment> done;
    {
      std::lock_guard lk(mu_);
      while (!closed_.empty() && closed_.front().lastSeq <= markOnDisk_) {
        done.push_back(std::move(closed_.front()));
        closed_.pop_front();
      }
    }
    Status st;
    for (const auto& s : done) {
      if (::unlink(s.path.c_str()) != 0 && errno != ENOENT) {
        if (st.ok()) st = SysError("删除发送缓存文件失败", s.path, errno);
        continue;
      }
      diskBytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    }
    std::lock_guard lk(mu_);
    dirDirty_ = true;
    return st;
  }

  Status Sync() override {
    std::lock_guard mk(markMu_);
    std::vector<std::pair<std::shared_ptr<Fd>, std::string>> files;
    bool dir = false;
    {
      std::lock_guard lk(mu_);
      files = std::move(unsynced_);
      unsynced_.clear();
      if (curFd_) files.emplace_back(curFd_, cur_->path);
      dir = dirDirty_;
      dirDirty_ = false;
    }
    Status st;
    for (const auto& [fd, path] : files)
      if (::fdatasync(fd->get()) != 0 && st.ok()) st = SysError("同步发送缓存失败", path, errno);
    bool wroteMark = false;
    if (Status m = WriteMarkLocked(&wroteMark); !m.ok() && st.ok()) st = m;
    if (dir && !wroteMark && ::fsync(dirFd_.get()) != 0) {
      if (st.ok()) st = SysError("同步发送缓存目录失败", dir_, errno);
      std::lock_guard lk(mu_);
      dirDirty_ = true;
    }
    return st;
  }

  std::int64_t DiskBytes() const override { return diskBytes_.load(std::memory_order_relaxed); }

  std::uint64_t LastSeq() const override {
    std::lock_guard lk(mu_);
    return std::max(lastSeq_, delivered_);
  }

 private:
  // Makes the current delivered value the durable mark (temporary file,
  // fdatasync, rename, folder fsync) when it has moved. Holds markMu_.
  Status WriteMarkLocked(bool* wrote = nullptr) {
    std::uint64_t v;
    {
      std::lock_guard lk(mu_);
      v = delivered_;
    }
    if (v <= markOnDisk_) return {};
    const std::string tmp = dir_ + "/" + kMarkTmpName;
    const std::string mark = dir_ + "/" + kMarkName;
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) return SysError("写入发送缓存标记失败", tmp, errno);
    {
      Fd fd(raw);
      const std::string text = fmt::format("{}\n", v);
      std::size_t done = 0;
      int err = 0;
      if (!WriteAll(fd.get(), text.data(), text.size(), done, err))
        return SysError("写入发送缓存标记失败", tmp, err);
      if (::fdatasync(fd.get()) != 0) return SysError("写入发送缓存标记失败", tmp, errno);
    }
    if (::rename(tmp.c_str(), mark.c_str()) != 0)
      return SysError("写入发送缓存标记失败", mark, errno);
    if (::fsync(dirFd_.get()) != 0) return SysError("同步发送缓存目录失败", dir_, errno);
    markOnDisk_ = v;
    if (wrote) *wrote = true;
    return {};
  }

  void RollOverLocked() {
    unsynced_.emplace_back(std::move(curFd_), cur_->path);
    closed_.push_back(std::move(*cur_));
    cur_.reset();
    curFd_.reset();
  }

  Status OpenSegmentLocked(std::uint64_t firstSeq) {
    std::string path = dir_ + "/" + SegName(firstSeq);
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (raw < 0) return SysError("创建发送缓存文件失败", path, errno);
    curFd_ = std::make_shared<Fd>(raw);
    cur_ = Segment{firstSeq, 0, 0, std::move(path)};
    dirDirty_ = true;
    return {};
  }

  const std::string dir_;
  const std::int64_t maxDisk_;
  const std::int64_t segmentBytes_;
  const Fd lock_;   // flock'ed for the life of the spool
  const Fd dirFd_;  // for fsync of the folder

  // Lock order: markMu_ before mu_. markMu_ serialises the mark file and the
  // removal of segments; Append never waits for it (nor for an fdatasync).
  std::mutex markMu_;
  std::uint64_t markOnDisk_;  // guarded by markMu_

  mutable std::mutex mu_;
  std::deque<Segment> closed_;  // segments not written any more, in seq order
  std::optional<Segment> cur_;  // the segment being written
  std::shared_ptr<Fd> curFd_;
  std::vector<std::pair<std::shared_ptr<Fd>, std::string>> unsynced_;  // rolled over since Sync
  bool dirDirty_ = false;  // files created or removed since the folder's last fsync
  std::uint64_t lastSeq_;
  std::uint64_t delivered_;
  std::string buf_;  // encoded record
  std::atomic<std::int64_t> diskBytes_{0};
};

}  // namespace

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& folder, std::int64_t maxDiskBytes,
                                           std::vector<Record>& replay) {
  replay.clear();
  if (folder.empty()) return Error("创建发送缓存目录失败: 目录为空");
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  HJ_RETURN_IF_ERROR(MakeDirs(dir));

  // The lock file keeps a second process off the folder; creating and
  // removing the temporary mark proves the folder writable (and clears one
  // left by a crash).
  const std::string lockPath = dir + "/" + kLockName;
  int lockRaw = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockRaw < 0) return SysError("发送缓存目录不可写", lockPath, errno);
  Fd lockFd(lockRaw);
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error(fmt::format("发送缓存目录已被另一进程使用: {}", dir));
    return SysError("发送缓存目录加锁失败", lockPath, errno);
  }
  const std::string tmpPath = dir + "/" + kMarkTmpName;
  int probe = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (probe < 0) return SysError("发送缓存目录不可写", dir, errno);
  ::close(probe);
  if (::unlink(tmpPath.c_str()) != 0) return SysError("发送缓存目录不可写", dir, errno);
  int dirRaw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirRaw < 0) return SysError("读取发送缓存目录失败", dir, errno);
  Fd dirFd(dirRaw);

  HJ_ASSIGN_OR_RETURN(std::uint64_t mark, ReadMark(dir + "/" + kMarkName));

  std::vector<Segment> segs;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return SysError("读取发送缓存目录失败", dir, errno);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (auto seq = ParseSegName(e->d_name))
        segs.push_back(Segment{*seq, 0, 0, dir + "/" + e->d_name});
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return SysError("读取发送缓存目录失败", dir, err);
  }
  std::sort(segs.begin(), segs.end(),
            [](const Segment& a, const Segment& b) { return a.firstSeq < b.firstSeq; });

  // The highest seq the folder has seen also counts segment names: a
  // segment whose records are all damaged still holds its name.
  std::uint64_t lastSeen = 0;
  std::uint64_t lastSeq = mark;
  std::deque<Segment> kept;
  bool removed = false;
  for (auto& s : segs) {
    HJ_RETURN_IF_ERROR(ReadSegment(s, mark, lastSeen, replay));
    lastSeq = std::max({lastSeq, s.firstSeq, s.lastSeq});
    if (s.lastSeq > mark) {
      kept.push_back(std::move(s));
      continue;
    }
    // Nothing left to deliver in it (the mark on disk covers it already).
    if (::unlink(s.path.c_str()) != 0) return SysError("删除发送缓存文件失败", s.path, errno);
    removed = true;
  }
  if (removed && ::fsync(dirFd.get()) != 0) return SysError("同步发送缓存目录失败", dir, errno);

  return std::unique_ptr<Spool>(new FileSpool(dir, maxDiskBytes, lockFd.release(), dirFd.release(),
                                              std::move(kept), mark, lastSeq));
}

}  // namespace hj::outbox
