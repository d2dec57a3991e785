/*
 * Converts the entry map to checksummed text and back, and moves it between memory and disk. Put
 * changes the map and sets dirty_; Flush encodes a snapshot when dirty_ is set and puts it in
 * place of the old file. Load replaces the whole map with the decoded file, so it belongs before
 * the first Put. Flush takes writeMu_ first and holds it throughout, and takes mu_ just briefly
 * for the map and the flag.
 */
#include "station/session/data_time_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace hj::station {

namespace {

constexpr std::string_view kHeader = "hj212 station data times 1\n";

std::uint32_t Crc32(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{}: {}: {}", what, path, std::strerror(err)));
}

// Control characters are refused because a tab or newline inside an MN would break the line
// format.
bool Plain(std::string_view mn) {
  if (mn.empty()) return false;
  for (unsigned char c : mn)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The whole text must be the number: "", "12x" and values out of T's range are all refused.
template <class T>
bool ReadNumber(std::string_view s, T& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string DataTimeStore::Encode(const std::map<Key, Entry>& entries) {
  std::string body(kHeader);
  for (const auto& [k, e] : entries) {
    // Such an entry is left out, since Decode would reject the whole file because of it.
    if (!Plain(k.first)) continue;
    body += fmt::format("{}\t{}\t{}\t{}\n", k.first, k.second, e.lastMs, e.stepMs);
  }
  // The checksum covers all text before the trailer, the header included.
  body += fmt::format("crc32 {:08x}\n", Crc32(body));
  return body;
}

Result<std::map<DataTimeStore::Key, DataTimeStore::Entry>> DataTimeStore::Decode(
    std::string_view text) {
  // The trailer must be the very end of the file: 6 characters of "crc32 ", 8 hex digits and a
  // newline. A file cut short or with something appended fails here. The header does not contain
  // "crc32 ", so once it matches, the trailer lies behind it and the body length below cannot
  // underflow.
  const std::size_t trailer = text.rfind("crc32 ");
  if (text.substr(0, kHeader.size()) != kHeader || trailer == std::string_view::npos ||
      text.size() != trailer + 6 + 8 + 1 || text.back() != '\n')
    return Error("文件格式不符");
  std::uint32_t crc = 0;
  const std::string_view hex = text.substr(trailer + 6, 8);
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), crc, 16);
  if (ec != std::errc() || end != hex.data() + hex.size() || crc != Crc32(text.substr(0, trailer)))
    return Error("校验失败");
  std::map<Key, Entry> out;
  std::string_view body = text.substr(kHeader.size(), trailer - kHeader.size());
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    std::string_view f[4];
    int n = 0;
    for (; n < 4 && !line.empty(); ++n) {
      const std::size_t tab = line.find('\t');
      f[n] = line.substr(0, tab);
      line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    Key k{std::string(f[0]), 0};
    Entry e;
    // One bad line rejects the file as a whole, so no partly read map is returned. An empty line
    // counts as bad too, with n at 0.
    if (n != 4 || !Plain(f[0]) || !ReadNumber(f[1], k.second) || !ReadNumber(f[2], e.lastMs) ||
        !ReadNumber(f[3], e.stepMs))
      return Error("记录格式不符");
    out[std::move(k)] = e;
  }
  return out;
}

// Three outcomes: an empty text when the file was loaded or there is none, a warning text when its
// content was rejected, an error when the folder or file could not be used. entries_ changes only
// after a successful decode.
Result<std::string> DataTimeStore::Load() {
  if (path_.empty()) return std::string();
  // The folder is made when missing (like the spool's), readable by us only.
  if (const std::size_t slash = path_.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::error_code ec;
    const std::filesystem::path dir = path_.substr(0, slash);
    // True only when the folder was newly made, so the permissions of an existing one are left as
    // they are.
    if (std::filesystem::create_directories(dir, ec))
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return SysError("创建数据时间记录目录失败", dir.string(), ec.value());
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return SysError("读取数据时间记录失败", path_, errno);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto decoded = Decode(ss.str());
  if (!decoded.ok())
    return fmt::format("数据时间记录无效, 已忽略: {}: {}", path_, decoded.error().message());
  std::lock_guard l(mu_);
  entries_ = std::move(*decoded);
  dirty_ = false;
  return std::string();
}

Status DataTimeStore::Flush() {
  if (path_.empty()) return Status();
  std::lock_guard w(writeMu_);
  std::string text;
  {
    std::lock_guard l(mu_);
    if (!dirty_) return Status();
    text = Encode(entries_);
    // Cleared together with taking the snapshot, under one lock: a Put during the write sets it
    // again, and the next Flush picks that change up.
    dirty_ = false;
  }
  // Takes mu_ itself, so it must not be called with mu_ held.
  auto fail = [&](std::string_view what, const std::string& p, int err) {
    std::lock_guard l(mu_);
    dirty_ = true;  // written again next time
    return SysError(what, p, err);
  };
  // A fixed name, which is why writeMu_ must be held: two writers would truncate each other's
  // file. One left by a failed write is overwritten next time.
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("写入数据时间记录失败", tmp, errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return fail("写入数据时间记录失败", tmp, err);
    }
    off += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the new name pointing to data that never
  // reached the disk.
  if (::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("写入数据时间记录失败", tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail("写入数据时间记录失败", path_, errno);
  const std::size_t slash = path_.find_last_of('/');
  // The slash is kept so that a file directly under the root gives "/" and not an empty name.
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are not reported: the new file is already in place, and just the durability of
  // the rename is at stake.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status();
}

std::optional<DataTimeStore::Entry> DataTimeStore::Get(const Key& k) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void DataTimeStore::Put(const Key& k, Entry e) {
  std::lock_guard l(mu_);
  Entry& cur = entries_[k];
  // Storing the same values again leaves dirty_ alone, which spares Flush a write.
  if (cur.lastMs == e.lastMs && cur.stepMs == e.stepMs) return;
  cur = e;
  dirty_ = true;
}

std::size_t DataTimeStore::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace hj::station
