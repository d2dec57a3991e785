// Socket helpers shared by station-sim's event loops.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace stationsim {

// Writes as much of `out` as the non-blocking socket `fd` takes now and
// removes what was written; false when the connection failed (the caller
// drops it).
inline bool SendPending(int fd, std::string& out) {
  std::size_t off = 0;
  bool ok = true;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ok = false;
    break;
  }
  out.erase(0, off);
  return ok;
}

}  // namespace stationsim
