/*
 * Creates uniquely named folders that vanish with their TempDir object, and reads and writes whole
 * files byte for byte.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace hj::test {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the XXXXXX inside tmpl itself, so path_ can be set only afterwards.
  if (!::mkdtemp(tmpl.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw for file system errors, which a destructor must not let
  // out.
  std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushed before the check, because a full disk may show only when the buffer is written out.
  return static_cast<bool>(out.flush());
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace hj::test
