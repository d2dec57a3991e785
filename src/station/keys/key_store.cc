#include "station/keys/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include "runtime/log/logger.h"

namespace hj::station {

namespace {

// Holds the file's text and wipes it when done.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

Status ReadPrivateFile(const std::string& path, Secret& out) {
  // Non-blocking, so that a FIFO or a device at the path cannot hold up the
  // start or the SIGHUP thread: it is refused below as no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fmt::format("密钥文件 {} 无法打开: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Error(fmt::format("密钥文件 {} 无法读取: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("密钥文件 {} 不是普通文件", path));
  if (st.st_mode & (S_IRGRP | S_IROTH))
    return Error(
        fmt::format("密钥文件 {} 可被其他用户读取(权限 {:04o}), 请改为仅所有者可读(chmod 600)",
                    path, st.st_mode & 07777));
  // Whoever can write the file can make the driver take their keys.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return Error(
        fmt::format("密钥文件 {} 可被其他用户修改(权限 {:04o}), 请改为仅所有者可读写(chmod 600)",
                    path, st.st_mode & 07777));
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("密钥文件 {} 无法读取: {}", path, std::strerror(errno)));
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return OkStatus();
}

// One key of the file into `key`; false when it is not 16 bytes long.
bool TakeKey(const YAML::Node& node, protocol::Sm4Key& key) {
  std::string text = node.Scalar();
  const bool ok = text.size() == key.size();
  if (ok) std::memcpy(key.data(), text.data(), key.size());
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

}  // namespace

Result<KeyFile> ReadKeyFile(const std::string& path) {
  Secret secret;
  HJ_RETURN_IF_ERROR(ReadPrivateFile(path, secret));
  return ParseKeyFile(secret.text, path);
}

// Messages name the file and the line, never a scalar of it: in a file whose
// columns were swapped the MN column holds the keys.
Result<KeyFile> ParseKeyFile(const std::string& text, const std::string& path) {
  KeyFile file;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser's message may quote the text; only the line is reported.
    return Error(fmt::format("密钥文件 {} 不是有效的 YAML (第{}行)", path, e.mark.line + 1));
  }
  if (!root || root.IsNull()) {
    file.blank = true;
    return file;
  }
  if (!root.IsMap()) return Error(fmt::format("密钥文件 {} 应为 MN: 密钥 的映射", path));
  std::map<std::string, int, std::less<>> lines;  // MN -> its line
  for (const auto& kv : root) {
    const int line = kv.first.Mark().line + 1;
    const YAML::Node& value = kv.second;
    const bool list = value.IsSequence();
    if (!kv.first.IsScalar() || !(value.IsScalar() || list))
      return Error(fmt::format("密钥文件 {} 第{}行: 应为 MN: \"16位密钥\" 或 MN: [新密钥, 旧密钥]",
                               path, line));
    if (list && (value.size() == 0 || value.size() > 2))
      return Error(
          fmt::format("密钥文件 {} 第{}行: 一个站点有一个或两个密钥 [新密钥, 旧密钥]", path, line));
    protocol::Sm4Keys keys;
    bool ok = true;
    if (list) {
      for (const auto& k : value) {
        if (!k.IsScalar() || !TakeKey(k, keys.key[keys.count])) ok = false;
        ++keys.count;
      }
    } else {
      ok = TakeKey(value, keys.key[0]);
      keys.count = 1;
    }
    if (!ok) {
      OPENSSL_cleanse(keys.key.data(), sizeof keys.key);
      return Error(fmt::format("密钥文件 {} 第{}行: 密钥不是16个字符", path, line));
    }
    const std::string mn = kv.first.Scalar();
    if (mn.empty()) return Error(fmt::format("密钥文件 {} 第{}行: MN 为空", path, line));
    if (auto [it, added] = lines.emplace(mn, line); !added)
      return Error(fmt::format("密钥文件 {} 第{}行: 站点与第{}行重复", path, line, it->second));
    file.table.emplace(mn, keys);
    OPENSSL_cleanse(keys.key.data(), sizeof keys.key);
  }
  return file;
}

Status KeyStore::Load(const std::string& path) {
  return Replace(path, false, nullptr);
}

Status KeyStore::Reload(std::string* warning) {
  std::string path;
  {
    std::lock_guard l(mu_);
    path = path_;
  }
  if (path.empty()) return OkStatus();
  return Replace(path, true, warning);
}

Status KeyStore::Replace(const std::string& path, bool keepOnBlank, std::string* warning) {
  std::shared_ptr<const KeyTable> next;
  if (!path.empty()) {
    auto read = ReadKeyFile(path);
    if (!read.ok()) return read.error();
    if (read->blank && keepOnBlank) {
      // A file emptied by mistake (or caught while an editor rewrites it)
      // would silently end every encrypted station; "{}" says it is meant.
      std::lock_guard l(mu_);
      if (keys_ && !keys_->empty()) {
        if (warning)
          *warning = fmt::format(
              "密钥文件 {} 为空, 继续使用原有密钥 ({} 个站点); 要删除全部密钥请在文件中写入 {{}}",
              path, keys_->size());
        return OkStatus();
      }
    }
    next = std::make_shared<const KeyTable>(std::move(read->table));
  }
  std::lock_guard l(mu_);
  path_ = path;
  keys_ = std::move(next);
  count_.store(keys_ ? keys_->size() : 0, std::memory_order_relaxed);
  return OkStatus();
}

bool KeyStore::Find(std::string_view mn, protocol::Sm4Keys& keys) const {
  std::lock_guard l(mu_);
  if (!keys_) return false;
  auto it = keys_->find(mn);
  if (it == keys_->end()) return false;
  keys = it->second;
  return true;
}

std::size_t KeyStore::Size() const {
  std::lock_guard l(mu_);
  return keys_ ? keys_->size() : 0;
}

std::string KeyStore::Path() const {
  std::lock_guard l(mu_);
  return path_;
}

KeyStore& StationKeys() {
  static KeyStore* const store = new KeyStore();
  return *store;
}

void LoadStationKeysOrExit(const std::string& path) {
  if (path.empty()) return;
  Status st = StationKeys().Load(path);
  if (st.ok()) return;
  log::Logger().Errorf("{}", st.error().message());  // the plain line logger
  log::FlushAndExit(2);
}

void ReloadStationKeys() {
  KeyStore& keys = StationKeys();
  if (keys.Path().empty()) return;
  std::string warning;
  Status st = keys.Reload(&warning);
  if (st.ok() && !warning.empty())
    log::Warnf("{}", warning);
  else if (st.ok())
    log::Infof("站点密钥已重新读取: {} 个站点", keys.Size());
  else
    log::Errorf("重新读取站点密钥失败, 继续使用原有密钥: {}", st.error().message());
}

}  // namespace hj::station
