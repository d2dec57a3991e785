#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>

namespace hj::test {

int FreePort() {
  // Ports come from 20000-31999, below the kernel's ephemeral range (32768
  // and up): a port picked there can be handed to any outgoing connection on
  // the machine (a broker client, another test) between the pick and the
  // bind, and two picks by bind(0) may return the same port. The sequence
  // steps by a prime coprime to the range, so a process never gets a port
  // twice; its start is random so that test processes running side by side
  // walk different parts of the range.
  constexpr unsigned kFirst = 20000, kCount = 12000, kStep = 7919;
  static std::atomic<unsigned> next{std::random_device{}() % kCount};
  for (unsigned attempt = 0; attempt < kCount; ++attempt) {
    auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(kStep) % kCount);
    // Bound on the wildcard address (both families where IPv6 is there), as
    // a driver binds its listeners, so that a port taken on any address is
    // passed over.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok;
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_any;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("socket failed");
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

bool CanConnect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

bool WaitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (CanConnect(host, port)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace hj::test
