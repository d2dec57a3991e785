// The floor of receiving station traffic: one thread, one level-triggered
// epoll loop that accepts the connections and reads the frames (counting
// CR LF), doing nothing else with them. bench/e2e.sh sends it the same
// traffic as the driver at the same rates; what the driver spends beyond this
// per frame is its own cost.
//
//   floor_receiver --port P [--host 127.0.0.1] [--connections N]
//
// Exits once it has accepted N connections (default 1) and all have closed
// again, and prints one
// JSON line: frames, bytes, connections, and the CPU seconds it used (user +
// system, from getrusage) with the system calls it made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::uint64_t want = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--host")
      host = argv[i + 1];
    else if (a == "--connections")
      want = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (port <= 0) {
    std::fprintf(stderr, "usage: floor_receiver --port P [--host H] [--connections N]\n");
    return 2;
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
    std::fprintf(stderr, "floor_receiver: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

  std::uint64_t frames = 0, bytes = 0, accepted = 0, syscalls = 0;
  // Per connection: whether its last byte read was a CR (a CR LF split
  // across two reads is one frame end).
  std::unordered_map<int, bool> open;
  static char buf[64 * 1024];
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    ++syscalls;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          ++syscalls;
          if (c < 0) break;
          epoll_event ce{};
          ce.events = EPOLLIN | EPOLLRDHUP;
          ce.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          ++syscalls;
          open[c] = false;
          ++accepted;
        }
        continue;
      }
      // One read per readiness: level-triggered epoll reports what is left.
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      ++syscalls;
      if (r > 0) {
        bool& cr = open[fd];
        bytes += static_cast<std::uint64_t>(r);
        if (cr && buf[0] == '\n') ++frames;
        for (ssize_t k = 1; k < r; ++k) frames += buf[k] == '\n' && buf[k - 1] == '\r';
        cr = buf[r - 1] == '\r';
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::close(fd);
      ++syscalls;
      open.erase(fd);
    }
    if (accepted >= want && open.empty()) break;
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = Seconds(u.ru_utime) + Seconds(u.ru_stime);
  std::printf(
      "{\"frames\":%llu,\"bytes\":%llu,\"connections\":%llu,\"cpuSeconds\":%.4f,"
      "\"microsPerFrame\":%.2f,\"syscalls\":%llu,\"syscallsPerFrame\":%.2f}\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(accepted), cpu, frames ? cpu / frames * 1e6 : 0.0,
      static_cast<unsigned long long>(syscalls),
      frames ? static_cast<double>(syscalls) / static_cast<double>(frames) : 0.0);
  return 0;
}
