// QoS 1 against a scripted broker: a small MQTT 3.1.1 server in this file,
// on real TCP, that decides per publication whether to acknowledge it, drops
// a connection on cue and records every packet id it was sent. It shows that
// a message is reported delivered only on the PUBACK of its own publication,
// across a reconnect and across a wrap of the 16-bit packet ids, and that a
// message unacknowledged at a reconnect is sent once on the new connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mq/mq.h"
#include "support/log_capture.h"

namespace hj::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// One PUBLISH as the broker received it.
struct Publication {
  int conn = 0;  // the broker's number of the connection, from 1
  std::uint16_t id = 0;
  bool dup = false;
  std::string payload;
};

class ScriptedBroker {
 public:
  enum class Answer { Ack, Withhold, WithholdAndClose };
  using Policy = std::function<Answer(const Publication&)>;

  ScriptedBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "scripted broker cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~ScriptedBroker() {
    stop_.store(true);
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }

  int port() const { return port_; }

  // After the CONNACK, read nothing more (a frozen broker).
  void Freeze() {
    std::lock_guard lk(mu_);
    frozen_ = true;
  }

  void SetPolicy(Policy p) {
    std::lock_guard lk(mu_);
    policy_ = std::move(p);
  }

  // Every publication received, in order of arrival.
  std::vector<Publication> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Payloads of publications that were acknowledged (written PUBACKs).
  std::set<std::string> Acked() {
    std::lock_guard lk(mu_);
    return acked_;
  }
  // Publications whose packet id was still unacknowledged on their
  // connection when they arrived as new ones (no DUP flag).
  std::vector<Publication> ReusedIds() {
    std::lock_guard lk(mu_);
    return reused_;
  }

  // New publications (no DUP flag) received, or acknowledged, whose payload
  // starts with `kind`.
  std::size_t Count(char kind, bool acked) {
    std::lock_guard lk(mu_);
    return (acked ? ackedByKind_ : receivedByKind_)[static_cast<unsigned char>(kind)];
  }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_.load()) return;
        continue;
      }
      std::lock_guard lk(mu_);
      const int n = ++connections_;
      fds_.insert(fd);
      conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }

  static bool ReadFull(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  static void WriteAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }

  void Serve(int fd, int conn) {
    std::set<std::uint16_t> unacked;  // this connection's publications without a PUBACK
    for (;;) {
      unsigned char h = 0;
      if (!ReadFull(fd, &h, 1)) break;
      std::size_t len = 0;
      int shift = 0;
      for (int i = 0; i < 4; ++i) {
        unsigned char b = 0;
        if (!ReadFull(fd, &b, 1)) goto out;
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
      }
      std::string body(len, '\0');
      if (len > 0 && !ReadFull(fd, body.data(), len)) break;
      const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(body[at]) << 8) |
                                          static_cast<unsigned char>(body[at + 1]));
      };
      switch (h >> 4) {
        case 1: {  // CONNECT
          WriteAll(fd, std::string("\x20\x02\x00\x00", 4));
          std::unique_lock lk(mu_);
          if (frozen_) {
            cv_.wait(lk, [&] { return stop_.load(); });
            lk.unlock();
            goto out;
          }
          break;
        }
        case 3: {  // PUBLISH
          const int qos = (h >> 1) & 3;
          Publication p;
          p.conn = conn;
          p.dup = (h & 0x08) != 0;
          std::size_t at = 2 + u16(0);
          if (qos > 0) {
            p.id = u16(at);
            at += 2;
          }
          p.payload = body.substr(at);
          Answer a = Answer::Ack;
          {
            std::lock_guard lk(mu_);
            if (qos > 0 && !p.dup && unacked.count(p.id)) reused_.push_back(p);
            received_.push_back(p);
            if (policy_) a = policy_(p);
            if (!p.dup && !p.payload.empty())
              ++receivedByKind_[static_cast<unsigned char>(p.payload[0])];
            if (qos > 0 && a == Answer::Ack && acked_.insert(p.payload).second && !p.dup)
              ++ackedByKind_[static_cast<unsigned char>(p.payload[0])];
            if (qos > 0 && a != Answer::Ack) unacked.insert(p.id);
            if (qos > 0 && a == Answer::Ack) unacked.erase(p.id);
          }
          cv_.notify_all();
          if (qos > 0 && a == Answer::Ack) {
            std::string ack("\x40\x02", 2);
            ack.push_back(static_cast<char>(p.id >> 8));
            ack.push_back(static_cast<char>(p.id & 0xFF));
            WriteAll(fd, ack);
          }
          if (a == Answer::WithholdAndClose) goto out;
          break;
        }
        case 8: {  // SUBSCRIBE
          std::string ack("\x90\x03", 2);
          ack += body.substr(0, 2);
          ack.push_back('\0');
          WriteAll(fd, ack);
          break;
        }
        case 12:  // PINGREQ
          WriteAll(fd, std::string("\xD0\x00", 2));
          break;
        case 14:  // DISCONNECT
          goto out;
        default:
          break;
      }
    }
  out:
    std::lock_guard lk(mu_);
    fds_.erase(fd);
    ::close(fd);
    cv_.notify_all();
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::set<int> fds_;
  int connections_ = 0;
  Policy policy_;
  bool frozen_ = false;
  std::vector<Publication> received_;
  std::set<std::string> acked_;
  std::vector<Publication> reused_;
  std::size_t receivedByKind_[256] = {};
  std::size_t ackedByKind_[256] = {};
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Plays the outbox's part: records the reports and hands failed messages
// over again.
class Reports : public DeliveryListener {
 public:
  void Delivered(std::uint64_t token) override {
    std::lock_guard lk(mu_);
    delivered_.push_back(token);
    cv_.notify_all();
  }
  void Failed(std::uint64_t token, const Error&) override {
    std::lock_guard lk(mu_);
    failed_.push_back(token);
    cv_.notify_all();
  }
  std::vector<std::uint64_t> Delivered() {
    std::lock_guard lk(mu_);
    return delivered_;
  }
  // Messages reported delivered whose payload starts with `kind`.
  std::size_t Count(const std::vector<std::string>& payloads, char kind) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto t : delivered_) n += payloads[t][0] == kind;
    return n;
  }
  std::vector<std::uint64_t> TakeFailed() {
    std::lock_guard lk(mu_);
    return std::exchange(failed_, {});
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(delivered_, failed_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> delivered_;
  std::vector<std::uint64_t> failed_;
};

TEST(MqttQos1, SettlesOnlyOnItsOwnPubackAcrossReconnectAndIdWrap) {
  auto logs = test::LogCapture::Install();
  ScriptedBroker broker;
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker.port();
  cfg.MQTT.ConnectTimeout = 5;
  cfg.MQTT.QoS = 1;
  auto created = NewMQ(cfg);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto mq = created->mq;
  Reports reports;
  mq->SetDeliveryListener(&reports);

  // Messages by token: "W…" withheld until the connection drops, "M…"
  // markers, "X…" fillers that wrap the packet ids.
  std::vector<std::string> payloads;
  const TopicParts topic{"data", "p", "t", "d"};
  auto send = [&](std::uint64_t token) {
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!mq->Send(topic, payloads[token], token).ok()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  auto add = [&](std::string p) {
    payloads.push_back(std::move(p));
    return payloads.size() - 1;
  };

  // 1. The broker takes 30 messages, acknowledges none and drops the
  // connection after the last one. (The policy runs under the broker's lock.)
  constexpr int kWithheld = 30;
  int dropped = 0, withheld = 0;
  std::map<int, std::uint16_t> lastId;
  std::atomic<int> wrapAt{0};            // connection on which the ids wrapped
  std::atomic<long> firstAfterWrap{-1};  // number of the first filler after the wrap
  broker.SetPolicy([&](const Publication& p) {
    const char kind = p.payload.empty() ? '?' : p.payload[0];
    if (kind == 'W') {
      if (dropped == 0) {
        if (++withheld < kWithheld) return ScriptedBroker::Answer::Withhold;
        dropped = p.conn;
        return ScriptedBroker::Answer::WithholdAndClose;
      }
      // On later connections they stay unacknowledged, unless a copy kept by
      // the client from the old connection comes with the DUP flag: a broker
      // acknowledges that like any publication.
      return p.dup ? ScriptedBroker::Answer::Ack : ScriptedBroker::Answer::Withhold;
    }
    if (kind == 'X' && !p.dup) {
      // Once the ids wrapped on a connection, nothing more is acknowledged.
      auto it = lastId.find(p.conn);
      if (wrapAt.load() == 0 && it != lastId.end() && p.id < it->second) {
        wrapAt.store(p.conn);
        firstAfterWrap.store(std::stol(p.payload.substr(1)));
      }
      lastId[p.conn] = p.id;
      if (wrapAt.load() == p.conn) return ScriptedBroker::Answer::Withhold;
    }
    return ScriptedBroker::Answer::Ack;
  });

  for (int i = 0; i < kWithheld; ++i) ASSERT_TRUE(send(add("W" + std::to_string(i))));
  mq->Flush();
  ASSERT_TRUE(reports.WaitFor([&](auto&, auto& failed) { return failed.size() == kWithheld; }))
      << "the drop of the connection must fail every unacknowledged message";
  EXPECT_TRUE(reports.Delivered().empty());

  // 2. The outbox's part: hand the failed messages over again on the new
  // connection, then a marker that the broker acknowledges.
  auto again = reports.TakeFailed();
  for (auto t : again) ASSERT_TRUE(send(t));
  const auto m1 = add("M1");
  ASSERT_TRUE(send(m1));
  mq->Flush();
  ASSERT_TRUE(reports.WaitFor(
      [&](auto& d, auto&) { return std::find(d.begin(), d.end(), m1) != d.end(); }));
  {
    auto rec = broker.Received();
    const int conn = rec.back().conn;
    std::map<std::string, int> copies;
    for (const auto& p : rec)
      if (p.conn == conn && p.payload[0] == 'W') ++copies[p.payload];
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(kWithheld));
    for (const auto& [payload, n] : copies)
      EXPECT_EQ(n, 1) << payload << " was sent " << n << " times on the new connection";
  }

  // 3. Fillers until the packet ids wrapped on this connection and 200 more
  // went out after the wrap, none of which the broker acknowledges.
  long sentX = 0;
  while (firstAfterWrap.load() < 0 || sentX - firstAfterWrap.load() < 200) {
    ASSERT_LT(sentX, 140000) << "packet ids never wrapped";
    for (int i = 0; i < 500; ++i, ++sentX) ASSERT_TRUE(send(add("X" + std::to_string(sentX))));
    mq->Flush();
    // Every filler arrived and every acknowledged one was reported, so the
    // messages waiting for a report stay few.
    ASSERT_TRUE(WaitUntil([&] {
      return broker.Count('X', false) >= static_cast<std::size_t>(sentX) &&
             reports.Count(payloads, 'X') >= broker.Count('X', true);
    })) << "broker received "
        << broker.Count('X', false) << " of " << sentX << " fillers";
  }
  // A last acknowledged marker: everything before it has been answered.
  const auto m2 = add("M2");
  ASSERT_TRUE(send(m2));
  mq->Flush();
  ASSERT_TRUE(reports.WaitFor(
      [&](auto& d, auto&) { return std::find(d.begin(), d.end(), m2) != d.end(); }));

  // No message was reported delivered without a PUBACK of its own.
  auto acked = broker.Acked();
  std::size_t unackedDelivered = 0;
  std::string first;
  for (auto t : reports.Delivered()) {
    if (!acked.count(payloads[t])) {
      if (first.empty()) first = payloads[t];
      ++unackedDelivered;
    }
  }
  EXPECT_EQ(unackedDelivered, 0u) << "first: " << first;
  // No packet id was used again while its publication waited for a PUBACK.
  auto reused = broker.ReusedIds();
  EXPECT_TRUE(reused.empty()) << reused.size() << " publications reused an unacknowledged id, "
                              << "first " << (reused.empty() ? "" : reused[0].payload);
  created->cleanup();
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A broker that takes the connection and then reads nothing: once the socket
// buffers are full, the connection ends after keep-alive + the ping time-out
// without spinning meanwhile, and the messages it could not write are
// reported failed (those written count as written at QoS 0).
TEST(MqttQos1, FrozenBrokerEndsTheConnectionWithoutSpinning) {
  auto logs = test::LogCapture::Install();
  ScriptedBroker broker;
  broker.Freeze();
  Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = broker.port();
  cfg.MQTT.ConnectTimeout = 5;
  cfg.MQTT.KeepAlive = 5;
  auto created = NewMQ(cfg);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto mq = created->mq;
  Reports reports;
  mq->SetDeliveryListener(&reports);
  const std::string payload(10000, 'x');
  constexpr std::uint64_t kCount = 3000;  // 30 MB, beyond any socket buffers
  for (std::uint64_t t = 0; t < kCount; ++t)
    ASSERT_TRUE(mq->Send({"data", "p", "t", "d"}, payload, t).ok());
  mq->Flush();
  const double cpu0 = CpuSeconds();
  ASSERT_TRUE(reports.WaitFor(
      [&](auto& d, auto& f) { return d.size() + f.size() == kCount && !f.empty(); }, 60s))
      << "delivered " << reports.Delivered().size();
  EXPECT_LT(CpuSeconds() - cpu0, 3.0)
      << "the connection's thread spun while the broker read nothing";
  EXPECT_TRUE(logs->WaitFor("MQTT 发送连接断开: ", 1, 1s, "ERROR"));
  created->cleanup();
}

}  // namespace
}  // namespace hj::mq
