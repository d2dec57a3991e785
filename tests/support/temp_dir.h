// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hj::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "hj-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/name
  std::filesystem::path File(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, replacing it; false on failure.
bool WriteFile(const std::filesystem::path& file, std::string_view content);
// The whole content of `file`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace hj::test
