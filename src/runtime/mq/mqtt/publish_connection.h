// The MQTT connection that carries the outbox's publications (MQ::Send).
//
// Hand-written on purpose: the client library writes every PUBLISH with a
// system call of its own and wakes its socket pair for each one, and it
// keeps its own copies of QoS 1 messages, which it sends again after a
// reconnect while the outbox sends them too. Here a batch of PUBLISH packets
// goes out with one write (Flush), the packet ids belong to one connection,
// and this connection keeps no copy: at a loss every unreported message is
// reported failed and the outbox alone sends it again.
//
// One thread ("mqtt-pub") reads the broker's packets (PUBACK, PINGRESP),
// keeps the connection alive, writes what a full socket buffer left over and
// reconnects (after 1 s, growing by 1 s per failed attempt up to 30 s). The
// sender's thread encodes and writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq {

struct PublishSettings {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;  // secret: never logged
  int keepAlive = 60;    // seconds
  std::chrono::seconds connectTimeout{20};
  int protocolVersion = 4;
  int qos = 0;
  std::string address;  // "tcp://host:port", for messages
};

class PublishConnection {
 public:
  using ListenerFn = std::function<DeliveryListener*()>;
  PublishConnection(PublishSettings s, ListenerFn listener);
  ~PublishConnection();
  PublishConnection(const PublishConnection&) = delete;
  PublishConnection& operator=(const PublishConnection&) = delete;

  // Connects (CONNACK within the connect timeout) and starts the thread.
  Status Start();
  // Gives buffered publications up to `drain` to be written, sends
  // DISCONNECT and stops the thread; what is still unreported is reported
  // failed.
  void Close(std::chrono::milliseconds drain);

  // Encodes one PUBLISH into the write buffer (written by Flush). On success
  // exactly one report follows: Delivered once it is written (QoS 0) or its
  // PUBACK arrived on this connection (QoS 1), Failed when the connection
  // ends first. Fails at once while the connection is down.
  Status Send(std::string_view topic, std::string_view payload, std::uint64_t token);
  // Writes the buffer with one system call; what the socket does not take
  // is written by the connection's thread.
  void Flush();
  bool Ready() const;

 private:
  using Clock = std::chrono::steady_clock;
  Result<int> Connect(Clock::time_point deadline);
  void Run();
  void Wake();
  // Writes from the buffer (under mu_); QoS 0 tokens now written go to `done`.
  void WriteLocked(std::vector<std::uint64_t>& done);
  // Reads and handles what the broker sent; false when the connection ended
  // (`why` says how).
  bool ReadPackets(std::string& why);
  // Ends the current connection and reports its messages failed.
  void Lose(const std::string& why, bool log);
  void Report(const std::vector<std::uint64_t>& delivered);

  const PublishSettings s_;
  const ListenerFn listener_;
  const std::string clientId_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> closing_{false};

  mutable std::mutex mu_;
  // The socket; opened and closed by the connection's thread (and by Start
  // before it runs), written under mu_ by either thread.
  int fd_ = -1;
  bool up_ = false;         // Send accepted (CONNACK seen, no write error since)
  bool wantWrite_ = false;  // the socket was full: the thread writes the rest
  std::string out_;         // bytes not yet written start at outOff_
  std::size_t outOff_ = 0;
  std::uint64_t appended_ = 0;  // bytes ever put into out_ on this connection
  std::uint64_t written_ = 0;   // of those, written
  // QoS 0: token and the position its PUBLISH ends at (in appended_ terms).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unwritten0_;
  std::size_t unwritten0Head_ = 0;
  // QoS 1: packet id -> token of publications awaiting their PUBACK on this
  // connection.
  std::unordered_map<std::uint16_t, std::uint64_t> inflight_;
  std::uint16_t lastId_ = 0;
  Clock::time_point lastWrite_{};

  // Connection thread only.
  std::string in_;
  bool pingOut_ = false;
  Clock::time_point pingAt_{};
};

}  // namespace hj::mq
