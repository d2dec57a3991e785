// Test support for the station server: an application that records points,
// real loopback station connections, HJ 212 frames and start configurations.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "runtime/contract/driver.h"
#include "runtime/metrics/metrics.h"
#include "station/protocol/hj212.h"
#include "station/server/io_runtime.h"
#include "support/net.h"

namespace hj::station::testing {

using namespace std::chrono_literals;

// Data times in packets are local times; the tests read them in UTC+8.
inline const bool kZonePinned = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records every point; WritePoints may be made to fail, throw or wait.
class RecordingApp : public App {
 public:
  Status WritePoints(const Context& ctx, const Point& p) override {
    (void)ctx;
    std::unique_lock l(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    if (onWrite_) {
      auto f = onWrite_;
      l.unlock();
      Status st = f(p);  // may throw
      l.lock();
      if (!st.ok()) return st;
    }
    points_.push_back(p);
    cv_.notify_all();
    return OkStatus();
  }

  std::vector<Point> Points() const {
    std::lock_guard l(mu_);
    return points_;
  }
  std::size_t Count() const {
    std::lock_guard l(mu_);
    return points_.size();
  }
  std::size_t Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool WaitPoints(std::size_t n, std::chrono::milliseconds timeout = 5000ms) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return points_.size() >= n; });
  }
  // Hook run inside WritePoints before recording; a failed status is returned.
  void OnWrite(std::function<Status(const Point&)> f) {
    std::lock_guard l(mu_);
    onWrite_ = std::move(f);
  }
  // While closed, WritePoints waits.
  void SetOpen(bool open) {
    std::lock_guard l(mu_);
    open_ = open;
    cv_.notify_all();
  }

  // ---- not used by the station server
  Status FindDevice(const Context&, const std::string&, const std::string&,
                    nlohmann::json&) override {
    return Error("unused");
  }
  std::string GetProjectId() override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  Status RunLog(const Context&, const hj::Log&) override { return OkStatus(); }
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, nlohmann::json>&) override {
    return OkStatus();
  }
  Status WriteEvent(const Context&, const Event&) override { return OkStatus(); }
  bool WantsMessageIds() const override { return wantIds_.load(); }
  void SetWantsMessageIds(bool want) { wantIds_.store(want); }
  Status WriteWarning(const Context&, const Warn&) override { return OkStatus(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const WarnRecovery&) override {
    return OkStatus();
  }

 private:
  std::atomic<bool> wantIds_{true};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Point> points_;
  std::size_t calls_ = 0;
  bool open_ = true;
  std::function<Status(const Point&)> onWrite_;
};

// ---- frames

inline std::string Segment(std::string_view mn, std::string_view cn, std::string_view cp) {
  return fmt::format("QN=20240101120000000;ST=22;CN={};PW=123456;MN={};Flag=4;CP=&&{}&&", cn, mn,
                     cp);
}

inline std::string Frame(std::string_view segment) {
  return fmt::format("##{:04}{}{:04X}\r\n", segment.size(), segment, protocol::CalCrc(segment));
}

// A real-time packet of MN with DataTime 2024-01-01 12:00:00 (+08:00).
inline std::string Packet(std::string_view mn,
                          std::string_view values = "a01012-Rtd=12.5,a01012-Flag=N",
                          std::string_view cn = "2011") {
  return Frame(Segment(mn, cn, fmt::format("DataTime=20240101120000;{}", values)));
}
inline constexpr std::int64_t kPacketTimeMs = 1704081600000;

// ---- stations

// A free TCP port below the kernel's ephemeral range, so that a station
// connecting while nothing listens can never connect to itself.
inline std::uint16_t FreePort() {
  return static_cast<std::uint16_t>(hj::test::FreePort());
}

// The I/O threads' read tick for as long as it lives, then the default again.
class ScopedReadTick {
 public:
  explicit ScopedReadTick(std::chrono::microseconds tick) { SetReadTick(tick); }
  ~ScopedReadTick() { SetReadTick(kDefaultReadTick); }
  ScopedReadTick(const ScopedReadTick&) = delete;
  ScopedReadTick& operator=(const ScopedReadTick&) = delete;
};

// Whether a connection to 127.0.0.1:port is accepted by the operating system.
inline bool CanConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One station: a blocking loopback connection.
class Station {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer (set before
  // connecting, so that the window is small from the start).
  explicit Station(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
  }
  ~Station() { Close(); }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // ip:port of this station as the server sees it.
  const std::string& Addr() const { return addr_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits until the server ends the connection; bytes sent by the server
  // (there must be none) are counted.
  bool WaitClosed(std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_ += static_cast<std::size_t>(n);
        continue;
      }
      return true;  // end of stream or reset
    }
    return false;
  }
  // The first `n` lines (CR LF included) the server sends, waiting up to
  // `timeout` for them; fewer when they do not come. Later bytes are kept for
  // the next call.
  std::string ReadLines(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t at = 0;
      std::size_t found = 0;
      while (found < n) {
        std::size_t crlf = in_.find("\r\n", at);
        if (crlf == std::string::npos) break;
        at = crlf + 2;
        ++found;
      }
      if (found == n || std::chrono::steady_clock::now() >= end) {
        std::string out = in_.substr(0, at);
        in_.erase(0, at);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) end = std::chrono::steady_clock::now();  // closed: return what came
      if (k > 0) in_.append(buf, static_cast<std::size_t>(k));
    }
  }
  // Whether the server has ended the connection (end of stream or reset),
  // without reading anything.
  bool PeerGone() {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
  }
  // Bytes the server has sent so far, without waiting.
  std::size_t Received() {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      received_ += static_cast<std::size_t>(n);
    }
    return received_;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string addr_;
  std::size_t received_ = 0;
  std::string in_;  // read by ReadLines, not yet returned
};

// ---- configurations

inline nlohmann::json TagJson(std::string id, std::string pollutant, std::string fieldType = "Rtd",
                              std::string cn = "up2011") {
  return {
      {"id", id}, {"name", id}, {"CN", cn}, {"pollutantCode", pollutant}, {"fieldType", fieldType}};
}

inline nlohmann::json DeviceJson(std::string id, std::string mn, nlohmann::json tags = nullptr,
                                 std::string useServerTime = "") {
  nlohmann::json settings = {{"customID", mn}};
  if (!useServerTime.empty()) settings["useServerTime"] = useServerTime;
  nlohmann::json d = {{"id", id}, {"name", id}, {"device", {{"settings", settings}}}};
  if (!tags.is_null()) d["device"]["tags"] = tags;
  return d;
}

inline nlohmann::json TableJson(std::string id, nlohmann::json tags, nlohmann::json devices) {
  return {{"id", id}, {"device", {{"tags", tags}}}, {"devices", devices}};
}

inline std::string ConfigJson(std::int64_t port, nlohmann::json tables, std::string groupId = "grp",
                              std::int64_t bufferSize = 0) {
  nlohmann::json c = {{"id", "inst"},
                      {"groupId", groupId},
                      {"device", {{"settings", {{"port", port}, {"bufferSize", bufferSize}}}}},
                      {"tables", tables}};
  return c.dump();
}

// Waits until every connection has finished its clean-up (and with it the
// processing of its frames), so that a test's application and logs can go.
inline bool WaitQuiet() {
  return WaitUntil([] { return metrics::M().stationConnectionsOpen.Get() == 0; });
}

// Gives frames that are being processed on the I/O threads time to finish
// before a test checks that nothing more was published.
inline void Settle() {
  std::this_thread::sleep_for(200ms);
}

}  // namespace hj::station::testing
