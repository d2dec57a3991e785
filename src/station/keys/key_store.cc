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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace

Result<KeyTable> ReadKeyFile(const std::string& path) {
  Secret secret;
  HJ_RETURN_IF_ERROR(ReadPrivateFile(path, secret));
  KeyTable table;
  YAML::Node root;
  try {
    root = YAML::Load(secret.text);
  } catch (const YAML::Exception& e) {
    // The parser's message may quote the text; only the line is reported.
    return Error(fmt::format("密钥文件 {} 不是有效的 YAML (第{}行)", path, e.mark.line + 1));
  }
  if (!root || root.IsNull()) return table;
  if (!root.IsMap()) return Error(fmt::format("密钥文件 {} 应为 MN: 密钥 的映射", path));
  for (const auto& kv : root) {
    const int line = kv.first.Mark().line + 1;
    if (!kv.first.IsScalar() || !kv.second.IsScalar())
      return Error(fmt::format("密钥文件 {} 第{}行: 应为 MN: \"16位密钥\"", path, line));
    const std::string mn = kv.first.Scalar();
    std::string key = kv.second.Scalar();
    const bool ok = key.size() == 16;
    protocol::Sm4Key k{};
    if (ok) std::memcpy(k.data(), key.data(), k.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (mn.empty()) return Error(fmt::format("密钥文件 {} 第{}行: MN 为空", path, line));
    if (!ok)
      return Error(fmt::format("密钥文件 {} 第{}行: 站点 {} 的密钥不是16个字符", path, line, mn));
    if (!table.emplace(mn, k).second)
      return Error(fmt::format("密钥文件 {} 第{}行: 站点 {} 重复", path, line, mn));
  }
  return table;
}

Status KeyStore::Load(const std::string& path) {
  std::shared_ptr<const KeyTable> next;
  if (!path.empty()) {
    auto read = ReadKeyFile(path);
    if (!read.ok()) return read.error();
    next = std::make_shared<const KeyTable>(std::move(read.value()));
  }
  std::lock_guard l(mu_);
  path_ = path;
  keys_ = std::move(next);
  count_.store(keys_ ? keys_->size() : 0, std::memory_order_relaxed);
  return OkStatus();
}

Status KeyStore::Reload() {
  std::string path;
  {
    std::lock_guard l(mu_);
    path = path_;
  }
  if (path.empty()) return OkStatus();
  return Load(path);
}

bool KeyStore::Find(std::string_view mn, protocol::Sm4Key& key) const {
  std::lock_guard l(mu_);
  if (!keys_) return false;
  auto it = keys_->find(mn);
  if (it == keys_->end()) return false;
  key = it->second;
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
  std::fflush(nullptr);
  std::_Exit(2);
}

void ReloadStationKeys() {
  KeyStore& keys = StationKeys();
  if (keys.Path().empty()) return;
  Status st = keys.Reload();
  if (st.ok())
    log::Infof("站点密钥已重新读取: {} 个站点", keys.Size());
  else
    log::Errorf("重新读取站点密钥失败, 继续使用原有密钥: {}", st.error().message());
}

}  // namespace hj::station
