/*
 * Keeps one MQTT connection for publishing and reports the outcome of publications to a listener
 * by token. Start connects in the caller's thread, then Run takes over reading, pings, time-outs
 * and reconnection on its own thread. Send only encodes into out_; Flush, or the thread once a
 * full socket drains, writes it through WriteLocked. Tokens wait in unwritten0_ (QoS 0) or
 * inflight_ (QoS 1) for the write or the PUBACK, and Lose fails those still waiting. mu_ guards
 * the socket, the output buffer and these tables; listeners are called after it is released.
 */
#include "runtime/mq/mqtt/publish_connection.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "runtime/mq/mqtt/mqtt_packets.h"

namespace hj::mq {
namespace {

namespace wire = mqttwire;

// A topic of printable ASCII without the wildcards '+' and '#' is a valid
// topic name as it stands (the usual case, checked in a few instructions);
// any other goes through the library's checks.
bool PlainTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > 65535) return false;
  for (unsigned char c : topic)
    if (c < 0x20 || c > 0x7E || c == '+' || c == '#') return false;
  return true;
}

// Reconnection delay: 1 s, growing by 1 s per failed attempt up to 30 s.
constexpr int kReconnectDelay = 1;
constexpr int kReconnectDelayMax = 30;
// A PINGREQ unanswered this long ends the connection.
constexpr auto kPingTimeout = std::chrono::seconds(10);
constexpr std::size_t kReadChunk = 64 * 1024;
// A fully written buffer larger than this is given back to the allocator.
constexpr std::size_t kKeepBuffer = 1 << 20;

std::string ErrnoText(int e) {
  return std::error_code(e, std::system_category()).message();
}

Error NotConnected() {
  return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
}

// MQTT 3.1 needs a client identifier; 3.1.1 lets the broker assign one.
std::string ClientId(int protocolVersion) {
  // The generated id has 6 + 8 + 8 = 22 characters, within the 23 that MQTT 3.1 allows.
  if (protocolVersion != 3) return {};
  std::random_device rd;
  return fmt::format("hj212-{:08x}{:08x}", rd(), rd());
}

// Waits for `events` on fd until the deadline; false on time-out or when the
// wake descriptor fired.
bool WaitFd(int fd, short events, int wakeFd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The remaining time is cut to whole milliseconds, so less than 1 ms counts as expired.
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // Waits in slices of at most one second; the loop recomputes the rest, so an interrupted poll
    // does not extend the deadline.
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) return false;
    // The wake is left unread, so later waits in the same Connect also end at once and closing is
    // not held up by further addresses.
    if (n > 0 && p[1].revents) return false;
    if (n > 0 && p[0].revents) return true;
  }
}

}  // namespace

// The client id is taken from s_, as the parameter has been moved from by then; s_ must therefore
// be declared before clientId_. The id is made once and serves every reconnection.
PublishConnection::PublishConnection(PublishSettings s, ListenerFn listener)
    : s_(std::move(s)), listener_(std::move(listener)), clientId_(ClientId(s_.protocolVersion)) {}

// Close joins the thread before the wake descriptor that it polls is closed.
PublishConnection::~PublishConnection() {
  Close(std::chrono::milliseconds(0));
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status PublishConnection::Start() {
  // Created before Connect, whose waits poll this descriptor.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return Error(ErrnoText(errno));
  auto fd = Connect(Clock::now() + s_.connectTimeout);
  if (!fd.ok()) return fd.error();
  {
    std::lock_guard lk(mu_);
    fd_ = *fd;
    up_ = true;
    lastWrite_ = Clock::now();
  }
  thread_ = std::thread([this] { Run(); });
  return OkStatus();
}

// Resolves the host, tries its addresses in turn and completes the CONNECT/CONNACK exchange on the
// first that accepts. A single deadline covers the socket waits of all these steps. The caller
// owns the returned descriptor; on failure it has been closed here. Touches in_ without mu_, which
// holds because it runs either before the thread starts or on that thread.
Result<int> PublishConnection::Connect(Clock::time_point deadline) {
  auto fail = [&](const std::string& text) {
    return Error(fmt::format("连接MQTT服务器 {} 失败: {}", s_.address, text));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s_.port);
  if (int rc = ::getaddrinfo(s_.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail(::gai_strerror(rc));
  std::string lastErr = "no address";
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      lastErr = ErrnoText(errno);
      continue;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer; the outcome is known only once
    // the socket turns writable.
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = ErrnoText(errno);
      ::close(s);
      continue;
    }
    if (!WaitFd(s, POLLOUT, wakeFd_, deadline)) {
      lastErr = fmt::format("{}秒内未完成连接", s_.connectTimeout.count());
      ::close(s);
      continue;
    }
    // Writable also means refused: the real result of the connect is in SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      lastErr = ErrnoText(err);
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return fail(lastErr);
  // Sends small packets at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // CONNECT, then the CONNACK within the same deadline.
  std::string hello;
  wire::AppendConnect(hello,
                      {s_.protocolVersion, clientId_, s_.username, s_.password, s_.keepAlive});
  std::size_t off = 0;
  while (off < hello.size()) {
    ssize_t n = ::send(fd, hello.data() + off, hello.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && WaitFd(fd, POLLOUT, wakeFd_, deadline))
      continue;
    std::string e = n < 0 ? ErrnoText(errno) : "connection closed";
    ::close(fd);
    return fail(e);
  }
  std::string in;
  char buf[256];
  for (;;) {
    wire::Packet p;
    std::size_t used = 0;
    auto st = wire::ReadPacket(in, p, used);
    if (st == wire::ReadState::Packet) {
      // The body of a CONNACK is a flags byte and a return code. The bytes 20 02 00 05 give type 2
      // and body 00 05, so rc is 5 and the broker has refused the login.
      if (p.type != wire::kConnack || p.body.size() < 2) {
        ::close(fd);
        return fail(mosquitto_strerror(MOSQ_ERR_PROTOCOL));
      }
      const int rc = static_cast<unsigned char>(p.body[1]);
      if (rc != 0) {
        ::close(fd);
        return fail(mosquitto_connack_string(rc));
      }
      // Bytes that arrived behind the CONNACK belong to the next packets; ReadPackets continues
      // from them.
      in_.assign(in.substr(used));
      return fd;
    }
    if (st == wire::ReadState::Malformed) {
      ::close(fd);
      return fail(mosquitto_strerror(MOSQ_ERR_MALFORMED_PACKET));
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (WaitFd(fd, POLLIN, wakeFd_, deadline)) continue;
      ::close(fd);
      return fail(closing_.load() ? std::string("MQTT 客户端已关闭")
                                  : fmt::format("{}秒内未完成连接", s_.connectTimeout.count()));
    }
    std::string e = n < 0 ? ErrnoText(errno) : mosquitto_strerror(MOSQ_ERR_CONN_LOST);
    ::close(fd);
    return fail(e);
  }
}

bool PublishConnection::Ready() const {
  std::lock_guard lk(mu_);
  return up_;
}

// Checks and encodes the publication without touching the socket, so the outcome reaches the
// listener later under the token. An error returned here means nothing was queued and the listener
// will not hear of the token.
Status PublishConnection::Send(std::string_view topic, std::string_view payload,
                               std::uint64_t token) {
  const std::size_t size = wire::PublishSize(topic.size(), payload.size(), s_.qos);
  if (size == 0) return Error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  if (!PlainTopic(topic)) {
    if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS)
      return Error(mosquitto_strerror(MOSQ_ERR_INVAL));
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
      return Error(mosquitto_strerror(MOSQ_ERR_MALFORMED_UTF8));
  }
  std::lock_guard lk(mu_);
  if (!up_) return NotConnected();
  std::uint16_t id = 0;
  if (s_.qos > 0) {
    // The next id not awaiting a PUBACK on this connection (an id is never
    // used twice while its publication is unacknowledged).
    for (int i = 0; i < 65535; ++i) {
      // Wraps from 65535 to 1, because 0 is not a valid packet identifier and marks "none found"
      // below.
      lastId_ = lastId_ == 65535 ? 1 : static_cast<std::uint16_t>(lastId_ + 1);
      if (!inflight_.count(lastId_)) {
        id = lastId_;
        break;
      }
    }
    if (id == 0) return Error("MQTT 报文标识已用尽: 65535 条消息等待确认");
  }
  if (outOff_ == out_.size()) {
    out_.clear();
    outOff_ = 0;
  }
  wire::AppendPublish(out_, topic, payload, s_.qos, id);
  // appended_ counts the bytes queued on this connection and written_ those the socket took. A QoS
  // 0 entry stores the total at which it is complete: publications of 30 and 50 bytes get 30 and
  // 80, so at written_ = 45 only the first is reported.
  appended_ += size;
  if (s_.qos > 0)
    inflight_.emplace(id, token);
  else
    unwritten0_.emplace_back(appended_, token);
  return OkStatus();
}

void PublishConnection::Flush() {
  std::vector<std::uint64_t> done;
  {
    std::lock_guard lk(mu_);
    // With wantWrite_ set the socket was full, and the thread resumes the write when poll reports
    // room.
    if (!up_ || wantWrite_ || outOff_ == out_.size()) return;
    WriteLocked(done);
  }
  Report(done);
}

// The caller holds mu_, which keeps bytes from Flush and from the thread in order. Completed QoS 0
// tokens are collected in done, for the caller to report after unlocking.
void PublishConnection::WriteLocked(std::vector<std::uint64_t>& done) {
  while (outOff_ < out_.size()) {
    ssize_t n =
        ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outOff_ += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      lastWrite_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The thread may be sleeping in a poll without POLLOUT; the wake makes it poll again with
      // it.
      if (!wantWrite_) {
        wantWrite_ = true;
        Wake();
      }
    } else {
      // The thread sees the end of the connection and reports the loss.
      up_ = false;
      ::shutdown(fd_, SHUT_RDWR);
      Wake();
    }
    break;
  }
  if (outOff_ == out_.size()) {
    wantWrite_ = false;
    // Swapping frees the memory after a large burst, whereas clear keeps the capacity for the next
    // batch.
    if (out_.capacity() > kKeepBuffer) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    outOff_ = 0;
  }
  // The entries are in queue order with rising totals, so the first one not yet reached ends the
  // search. The head index avoids shifting the vector for each token.
  while (unwritten0Head_ < unwritten0_.size() && unwritten0_[unwritten0Head_].first <= written_)
    done.push_back(unwritten0_[unwritten0Head_++].second);
  if (unwritten0Head_ == unwritten0_.size()) {
    unwritten0_.clear();
    unwritten0Head_ = 0;
  }
}

// Must be called without mu_, so that listener code never runs under the lock. The listener is
// fetched anew for each batch, and without one the tokens are dropped.
void PublishConnection::Report(const std::vector<std::uint64_t>& delivered) {
  if (delivered.empty()) return;
  if (auto* l = listener_())
    for (std::uint64_t t : delivered) l->Delivered(t);
}

void PublishConnection::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// Reads what the socket holds and handles the whole packets in it; an incomplete one stays in in_
// for the next call. Returns false with the reason in why when the connection has to end, which
// leaves the call to Lose to Run.
bool PublishConnection::ReadPackets(std::string& why) {
  thread_local std::vector<std::uint64_t> acked;
  for (;;) {
    const std::size_t had = in_.size();
    in_.resize(had + kReadChunk);
    ssize_t n = ::recv(fd_, in_.data() + had, kReadChunk, MSG_DONTWAIT);
    // Cuts the buffer back to the bytes received, also when recv failed and n is -1.
    in_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) {
      why = mosquitto_strerror(MOSQ_ERR_CONN_LOST);
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      why = ErrnoText(errno);
      return false;
    }
    acked.clear();
    std::size_t off = 0;
    {
      // inflight_ is shared with Send, which looks up free ids in it.
      std::lock_guard lk(mu_);
      for (;;) {
        wire::Packet p;
        std::size_t used = 0;
        auto st = wire::ReadPacket(std::string_view(in_).substr(off), p, used);
        if (st == wire::ReadState::NeedMore) break;
        if (st == wire::ReadState::Malformed) {
          why = mosquitto_strerror(MOSQ_ERR_MALFORMED_PACKET);
          return false;
        }
        off += used;
        if (p.type == wire::kPuback && p.body.size() >= 2) {
          // The identifier comes high byte first: 0x01 0x02 is 258.
          const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(p.body[0]) << 8) |
                                                     static_cast<unsigned char>(p.body[1]));
          // Only a publication written on this connection can be
          // acknowledged here; an unknown id changes nothing.
          if (auto it = inflight_.find(id); it != inflight_.end()) {
            acked.push_back(it->second);
            inflight_.erase(it);
          }
        } else if (p.type == wire::kPingresp) {
          pingOut_ = false;
        } else {
          // Nothing else is expected on a connection that only publishes.
          why = mosquitto_strerror(MOSQ_ERR_PROTOCOL);
          return false;
        }
      }
    }
    in_.erase(0, off);
    Report(acked);
    // A short read means the socket was probably drained. Anything arriving later makes the next
    // poll return, so nothing is missed by stopping here.
    if (static_cast<std::size_t>(n) < kReadChunk) return true;
  }
}

// Ends the connection and resets its state, after which Run sees fd_ below zero and reconnects. A
// second call finds no descriptor and does nothing, so Close may call it after the thread already
// did.
void PublishConnection::Lose(const std::string& why, bool log) {
  std::vector<std::uint64_t> failed;
  {
    // Closing under the lock keeps Flush from sending on a descriptor number that the system may
    // have given to something else.
    std::lock_guard lk(mu_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    up_ = false;
    wantWrite_ = false;
    // Entries before the head were already handed out as delivered.
    for (std::size_t i = unwritten0Head_; i < unwritten0_.size(); ++i)
      failed.push_back(unwritten0_[i].second);
    for (const auto& [id, token] : inflight_) failed.push_back(token);
    unwritten0_.clear();
    unwritten0Head_ = 0;
    inflight_.clear();
    std::string().swap(out_);
    outOff_ = 0;
    // Both totals and the packet ids count per connection; stale values would misplace the
    // completion points of the next one.
    appended_ = written_ = 0;
    lastId_ = 0;
  }
  in_.clear();
  pingOut_ = false;
  if (log) log::Errorf("MQTT 发送连接断开: {}", why);
  if (failed.empty()) return;
  if (auto* l = listener_()) {
    Error err(fmt::format("MQTT 连接断开: {}", why));
    for (std::uint64_t t : failed) l->Failed(t, err);
  }
}

void PublishConnection::Run() {
  pthread_setname_np(pthread_self(), "mqtt-pub");
  int attempts = 0;
  while (!closing_.load()) {
    try {
      int fd = -1;
      bool writeWanted = false;
      Clock::time_point lastWrite;
      {
        std::lock_guard lk(mu_);
        fd = fd_;
        writeWanted = wantWrite_;
        lastWrite = lastWrite_;
      }
      if (fd < 0) {
        // Gives 1 s for the first attempt, 2 s after one failure, and 30 s from the 29th failure
        // on.
        const int delay = std::min(kReconnectDelay * (attempts + 1), kReconnectDelayMax);
        pollfd w{wakeFd_, POLLIN, 0};
        ::poll(&w, 1, delay * 1000);
        std::uint64_t v;
        // Emptied before Connect, whose waits would otherwise give up at once. Close sets closing_
        // before it wakes, so a wake consumed here is still noticed by the check below, and a
        // later one interrupts Connect.
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
        if (closing_.load()) break;
        auto c = Connect(Clock::now() + s_.connectTimeout);
        if (!c.ok()) {
          ++attempts;
          log::Debugf("MQTT 发送连接重连失败: {}", c.error().message());
          continue;
        }
        attempts = 0;
        {
          std::lock_guard lk(mu_);
          fd_ = *c;
          up_ = true;
          lastWrite_ = Clock::now();
        }
        log::Infof("MQTT 发送连接已连接");
        continue;
      }
      const auto now = Clock::now();
      const auto keepAlive = std::chrono::seconds(s_.keepAlive);
      // The next deadline: the PINGRESP, the end of a write the broker does
      // not take (no progress for keepAlive + the ping time-out, as when a
      // PINGREQ went unanswered), or the next PINGREQ.
      const auto next = pingOut_      ? pingAt_ + kPingTimeout
                        : writeWanted ? lastWrite + keepAlive + kPingTimeout
                                      : lastWrite + keepAlive;
      // The added millisecond makes up for truncation, which would turn the last fraction into a
      // series of zero waits. The lower bound matters because poll takes a negative time-out as
      // endless.
      const auto waitMs = std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 60000);
      // POLLOUT is asked for only while data is blocked, since an idle socket is almost always
      // writable and poll would return continually.
      pollfd p[2] = {{fd, static_cast<short>(POLLIN | (writeWanted ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(waitMs));
      if (p[1].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
      }
      if (closing_.load()) break;
      std::string why;
      // Reading comes before the time-out checks, so a PINGRESP that has just arrived clears
      // pingOut_ in time. Errors and hang-ups go the same way, because recv supplies the reason.
      if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) && !ReadPackets(why)) {
        Lose(why, true);
        continue;
      }
      std::vector<std::uint64_t> done;
      bool broken = false;
      {
        std::lock_guard lk(mu_);
        if (wantWrite_ && (p[0].revents & POLLOUT)) {
          // Cleared first; WriteLocked sets it again if the socket fills up once more.
          wantWrite_ = false;
          WriteLocked(done);
        }
        const auto t = Clock::now();
        if (pingOut_ && t - pingAt_ >= kPingTimeout) {
          broken = true;
          why = "PINGRESP 超时";
        } else if (wantWrite_ && t - lastWrite_ >= keepAlive + kPingTimeout) {
          broken = true;
          // Any written data postpones the ping, as keep-alive counts from the last packet sent.
          // While a write is blocked no PINGREQ is added, since it would only queue behind that
          // data.
          why = "消息服务器不再接收数据";
        } else if (!pingOut_ && up_ && !wantWrite_ && t - lastWrite_ >= keepAlive) {
          wire::AppendPingreq(out_);
          // Keeps the total in step with the two bytes just queued, or later QoS 0 publications
          // would be reported too early.
          appended_ += 2;
          pingOut_ = true;
          pingAt_ = t;
          WriteLocked(done);
        }
      }
      Report(done);
      // Lose locks mu_ itself, so it has to wait until the block above has released it.
      if (broken) Lose(why, true);
    } catch (...) {
      // Listeners guard themselves; this keeps the connection's thread alive.
      log::Errorf("MQTT 发送线程异常: {}", ErrorFromCurrentException().message());
    }
  }
}

// Drains, sends DISCONNECT, stops the thread and fails what is left, in that order. The drain
// waits for bytes to be written, not for PUBACKs, so QoS 1 publications still unacknowledged at
// the end are reported failed. Must not be called from the connection's own thread, which it
// joins.
void PublishConnection::Close(std::chrono::milliseconds drain) {
  if (closing_.load()) return;
  // What is buffered gets its chance to be written (the thread writes it as
  // the socket takes it).
  const auto end = Clock::now() + drain;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!up_ || outOff_ == out_.size()) break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::uint64_t> done;
  {
    std::lock_guard lk(mu_);
    // A socket that is still full gets no DISCONNECT. Otherwise it goes behind whatever is still
    // buffered, in the same write.
    if (up_ && !wantWrite_) {
      wire::AppendDisconnect(out_);
      appended_ += 2;
      WriteLocked(done);
    }
    // From here Send refuses new publications, so none can be queued after the DISCONNECT.
    up_ = false;
  }
  Report(done);
  // Set before the wake, so that the woken thread finds it true and leaves its loop.
  closing_.store(true);
  if (wakeFd_ >= 0) Wake();
  if (thread_.joinable()) thread_.join();
  // After the join nothing else uses in_ and pingOut_, which Lose resets without the lock.
  Lose("MQTT 客户端已关闭", false);
}

}  // namespace hj::mq
