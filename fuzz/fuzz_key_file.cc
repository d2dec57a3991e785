// libFuzzer target: the key file's text through the key-file reader.
//
// Checks: nothing crashes or leaks; a refusal is one of the reader's own
// messages and names lines only (digits), never a scalar of the file; an
// accepted file gives every station one or two keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "station/keys/key_store.h"

namespace {

// `s` with every run of digits replaced by "N".
std::string DigitsAsN(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ++i;
      out += 'N';
    } else {
      out += s[i];
    }
  }
  return out;
}

const std::set<std::string>& Messages() {
  static const std::set<std::string> m = {
      "不是有效的 YAML (第N行)",
      "应为 MN: 密钥 的映射",
      "第N行: 应为 MN: \"N位密钥\" 或 MN: [新密钥, 旧密钥]",
      "第N行: 一个站点有一个或两个密钥 [新密钥, 旧密钥]",
      "第N行: 密钥不是N个字符",
      "第N行: MN 为空",
      "第N行: 站点与第N行重复",
  };
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string prefix = "密钥文件 keys.yaml ";
  auto read = hj::station::ParseKeyFile(text, "keys.yaml");
  if (!read.ok()) {
    const std::string& msg = read.error().message();
    if (msg.rfind(prefix, 0) != 0) std::abort();
    if (!Messages().count(DigitsAsN(msg.substr(prefix.size())))) std::abort();
    return 0;
  }
  if (read->blank && !read->table.empty()) std::abort();
  for (const auto& [mn, keys] : read->table) {
    if (mn.empty() || keys.count < 1 || keys.count > 2) std::abort();
  }
  return 0;
}
