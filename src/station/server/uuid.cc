#include "station/server/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace hj::station {

Result<std::string> NewRandomUUID() {
  // The kernel's random bytes are taken 4 KiB at a time, one system call per
  // 256 ids instead of one per connection.
  thread_local std::uint8_t pool[4096];
  thread_local std::size_t used = sizeof pool;
  if (used + 16 > sizeof pool) {
    std::size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("reading random bytes: ") + std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  std::uint8_t b[16];
  std::memcpy(b, pool + used, sizeof b);
  used += sizeof b;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0F];
  }
  return s;
}

}  // namespace hj::station
