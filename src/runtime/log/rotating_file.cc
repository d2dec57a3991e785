/*
 * Appends log records to a size-limited file and looks after its dated backups. A write opens the
 * file on demand; when the record would push it past the limit, the file is renamed to a
 * UTC-stamped backup and a new one begins. Opening or rotating also wakes a worker thread, which
 * finds the backups by name, deletes those beyond the count or age limit and gzips the rest.
 * Writers hold mu_ and may take cmu_ under it. The worker takes only cmu_, and briefly, so
 * compression does not keep writers waiting on a lock.
 */
#include "runtime/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "common/wall_clock.h"

namespace hj::log {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStampFormat = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";
// BackupName and ParseStamp must agree on this width, and CleanupOnce cuts the stamp out of a file
// name by it.
constexpr std::size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

// Base name without extension, and the extension (with its dot).
void SplitName(const std::string& path, std::string* dir, std::string* stem, std::string* ext) {
  // For "/var/log/app.log" this yields "/var/log", "app" and ".log"; a name without an extension
  // leaves ext empty.
  fs::path p(path);
  *dir = p.parent_path().string();
  std::string name = p.filename().string();
  std::string e = p.extension().string();
  *stem = name.substr(0, name.size() - e.size());
  *ext = e;
}

// Millis since the epoch of a "2006-01-02T15-04-05.000" stamp, or -1.
std::int64_t ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return -1;
  int y, mo, d, h, mi, se, ms;
  std::string tmp(s);
  char tail;
  // The trailing %c must find nothing: exactly seven conversions means that the text ended with
  // the milliseconds.
  if (std::sscanf(tmp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms,
                  &tail) != 7)
    return -1;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Reads the fields as UTC, the inverse of gmtime_r in BackupName, so the host's time zone does
  // not affect a backup's age.
  time_t t = timegm(&tm);
  return static_cast<std::int64_t>(t) * 1000 + ms;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Gzips src into dst; false (and no dst) on failure or when `stop` is set.
bool GzipFile(const std::string& src, const std::string& dst, const bool& stopFlag,
              std::mutex& mu) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  // The compressed copy takes over the permission bits of the source, or 0644 when they cannot be
  // read.
  mode_t mode = (::fstat(in, &st) == 0) ? (st.st_mode & 0777) : 0644;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  z_stream zs{};
  bool ok =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  std::vector<unsigned char> ib(1 << 16), ob(1 << 16);
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    {
      // stopFlag is a plain bool guarded by mu, so it is read under the lock, once per 64 KiB
      // block; a shutdown thus waits for about one block and not for the whole file.
      std::lock_guard lk(mu);
      if (stopFlag) {
        ok = false;
        break;
      }
    }
    ssize_t n = ::read(in, ib.data(), ib.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A read of zero bytes is the end of the file; deflate then gets no input but Z_FINISH, which
    // makes it emit what it still holds and the trailer.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ib.data();
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may have more to give, so it is called again
    // until it leaves room.
    do {
      zs.next_out = ob.data();
      zs.avail_out = static_cast<uInt>(ob.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t have = ob.size() - zs.avail_out;
      for (size_t off = 0; off < have;) {
        ssize_t w = ::write(out, ob.data() + off, have - off);
        if (w <= 0) {
          if (w < 0 && errno == EINTR) continue;
          ok = false;
          break;
        }
        off += static_cast<size_t>(w);
      }
    } while (ok && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // A delayed write error can surface at close, so it counts as failure too; the caller deletes
  // the original only on true.
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

std::string BackupName(const std::string& path, std::int64_t unixMillis) {
  std::string dir, stem, ext;
  SplitName(path, &dir, &stem, &ext);
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  int ms = static_cast<int>(unixMillis % 1000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1 gives second 0 and
  // -1 ms, corrected to second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, kStampFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string name = stem + "-" + stamp + ext;
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

RotatingFileSink::RotatingFileSink(RotatingFileOptions o) : opt_(std::move(o)) {
  // Started in the body, after the members are initialised, because the thread uses them at once.
  worker_ = std::thread([this] { CleanupLoop(); });
}

// Setting stop_ under cmu_ keeps the worker from missing the wake-up between its test and its
// wait. The join must finish before the members go away, as the worker still uses them.
RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lk(cmu_);
    stop_ = true;
  }
  ccv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Runs with mu_ held and needs fd_ to be closed. A file left by an earlier run is continued if the
// record still fits, otherwise it is rotated away first.
bool RotatingFileSink::OpenLocked(std::size_t incoming) {
  std::error_code ec;
  fs::path dir = fs::path(opt_.path).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  struct stat st;
  if (::stat(opt_.path.c_str(), &st) == 0 &&
      st.st_size + static_cast<std::int64_t>(incoming) > opt_.maxBytes) {
    // The existing file cannot take this record: start a new one.
    return RotateLocked();
  }
  fd_ = ::open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  // Also requested on a plain open, so backups left from before are pruned and compressed without
  // waiting for a rotation.
  RequestCleanup();
  return true;
}

// Runs with mu_ held. On false fd_ is -1, so the current record is dropped and the next Write
// tries to open the file again.
bool RotatingFileSink::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  mode_t mode = 0644;
  struct stat st;
  if (::stat(opt_.path.c_str(), &st) == 0) {
    // The new file inherits the permission bits of the one it replaces, within the umask.
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must neither overwrite a backup nor
    // swap the order of the backups' names.
    std::int64_t ms = std::max(UnixMillis(), lastBackupMs_ + 1);
    std::string backup = BackupName(opt_.path, ms);
    // The name is also tested with .gz, since the worker may already have compressed a backup with
    // that stamp and removed the plain one.
    for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + ".gz")); ++i)
      backup = BackupName(opt_.path, ++ms);
    if (::rename(opt_.path.c_str(), backup.c_str()) != 0) return false;
    lastBackupMs_ = ms;
  }
  fd_ = ::open(opt_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  size_ = 0;
  RequestCleanup();
  return fd_ >= 0;
}

void RotatingFileSink::Write(std::string_view r) {
  std::lock_guard lk(mu_);
  auto len = static_cast<std::int64_t>(r.size());
  if (len > opt_.maxBytes) return;  // can never fit a file
  if (fd_ < 0 && !OpenLocked(r.size())) return;
  // A file may be filled exactly: with a limit of 100 and 90 bytes written, a record of 10 stays
  // and one of 11 rotates.
  if (size_ + len > opt_.maxBytes && !RotateLocked()) return;
  while (!r.empty()) {
    ssize_t n = ::write(fd_, r.data(), r.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dropped
    size_ += n;
    r.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFileSink::RequestCleanup() {
  {
    std::lock_guard lk(cmu_);
    // A flag and not a counter: several requests before the worker wakes are served by one round.
    pending_ = true;
  }
  ccv_.notify_all();
}

// Returns once no clean-up is requested or running, or when the sink is stopping.
void RotatingFileSink::WaitIdle() {
  std::unique_lock lk(cmu_);
  ccv_.wait(lk, [&] { return stop_ || (!pending_ && !running_); });
}

void RotatingFileSink::CleanupLoop() {
  std::unique_lock lk(cmu_);
  for (;;) {
    ccv_.wait(lk, [&] { return stop_ || pending_; });
    if (stop_) return;
    // Cleared before the round, so a request that arrives during it starts another one. running_
    // is set under the same lock, so WaitIdle cannot see both flags false in between.
    pending_ = false;
    running_ = true;
    // Released during the file work so that RequestCleanup, called by writers holding mu_, does
    // not block.
    lk.unlock();
    try {
      CleanupOnce();
    } catch (...) {
      // A failed clean-up ends only this round; the next rotation retries.
    }
    lk.lock();
    running_ = false;
    ccv_.notify_all();
  }
}

void RotatingFileSink::CleanupOnce() {
  std::string dir, stem, ext;
  SplitName(opt_.path, &dir, &stem, &ext);
  fs::path folder = dir.empty() ? fs::path(".") : fs::path(dir);
  const std::string prefix = stem + "-";

  struct Backup {
    std::string path;
    std::int64_t millis;
    bool gz;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    std::string name = it->path().filename().string();
    bool gz = false;
    std::string_view n = name;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") {
      gz = true;
      n.remove_suffix(3);
    }
    // The exact length and the stamp check keep other files alone: for app.log, "app-old.log" is
    // too short to be taken for a backup.
    if (n.size() != prefix.size() + kStampLen + ext.size()) continue;
    if (n.substr(0, prefix.size()) != prefix || n.substr(n.size() - ext.size()) != ext) continue;
    std::int64_t ms = ParseStamp(n.substr(prefix.size(), kStampLen));
    if (ms < 0) continue;
    backups.push_back(Backup{it->path().string(), ms, gz});
  }
  // Newest first, so the count limit below keeps the latest ones.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.millis > b.millis; });

  std::vector<Backup> keep;
  if (opt_.rotationCount > 0) {
    // A backup and its compressed copy count once.
    std::vector<std::int64_t> seen;
    for (auto& b : backups) {
      // With a limit of 2 and stamps 30, 30 (.gz), 20, 10, seen grows to 1, 1, 2, 3, and only the
      // last is deleted.
      bool dup = std::find(seen.begin(), seen.end(), b.millis) != seen.end();
      if (!dup) seen.push_back(b.millis);
      if (seen.size() > opt_.rotationCount) {
        ::unlink(b.path.c_str());
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opt_.maxAgeDays > 0) {
    std::int64_t cutoff = UnixMillis() - opt_.maxAgeDays * 24 * 3600 * 1000;
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.millis < cutoff)
        ::unlink(b.path.c_str());
      else
        young.push_back(b);
    }
    keep.swap(young);
  }
  for (auto& b : keep) {
    if (b.gz) continue;
    {
      std::lock_guard lk(cmu_);
      if (stop_) return;
    }
    // The plain backup goes only after its .gz is complete; if compression fails it stays and the
    // next round tries again.
    if (GzipFile(b.path, b.path + ".gz", stop_, cmu_)) ::unlink(b.path.c_str());
  }
}

// Tests the path by really opening it, creating missing directories and the file. Existing content
// is kept, as the open does not truncate.
Status CheckLogFile(const std::string& path) {
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty() && !fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  ::close(fd);
  return OkStatus();
}

std::shared_ptr<Sink> NewRotatingFileSink(const Config& cfg) {
  RotatingFileOptions o;
  o.path = cfg.OutputFile;
  std::int64_t mib = cfg.RotationSize > 0 ? cfg.RotationSize : 100;
  // Capped before the shift, which would overflow for huge settings; the default 100 becomes
  // 104857600 bytes.
  o.maxBytes = mib > (INT64_MAX >> 20) ? INT64_MAX : (mib << 20);
  o.rotationCount = cfg.RotationCount;
  o.maxAgeDays = cfg.MaxAge > 0 ? cfg.MaxAge : 0;
  return std::make_shared<RotatingFileSink>(std::move(o));
}

}  // namespace hj::log
