// One rabbitmq-c connection. rabbitmq-c is not thread-safe per connection:
// every method here must be called by one thread at a time (the owner
// serialises them).
#pragma once

#include <amqp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq::amqp {

// Frame size offered to the broker; channel count is the broker's.
inline constexpr int kFrameMax = 131072;
inline constexpr int kHeartbeatSeconds = 10;

class Connection {
 public:
  // TCP connect and login with the settings of cfg. The error text is the
  // client's message only (never the password).
  static Result<std::unique_ptr<Connection>> Open(const RabbitMQConfig& cfg);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  amqp_connection_state_t state() const { return st_; }
  // False once a socket error, a heartbeat timeout or a connection.close from
  // the broker was seen; the connection is then unusable.
  bool alive() const { return alive_; }
  // Why the connection died (valid when !alive()).
  const Error& death() const { return death_; }
  void MarkDead(Error why);

  // Highest channel number usable on this connection.
  int channel_max() const { return channel_max_; }

  // Turns a non-normal RPC reply into an error, answering a broker's close
  // (channel.close-ok / connection.close-ok) and marking the connection dead
  // when the connection itself is gone. `channel_closed` tells whether the
  // broker closed `channel`.
  Error Fail(const amqp_rpc_reply_t& r, amqp_channel_t channel, bool* channel_closed = nullptr);
  // The same for a status code of a non-RPC call (publish, send).
  Error FailStatus(int status);

  Status OpenChannel(amqp_channel_t ch);
  Status CloseChannel(amqp_channel_t ch);
  // Polite close of the whole connection.
  Status Close();

 private:
  explicit Connection(amqp_connection_state_t st) : st_(st), death_("connection is open") {}

  amqp_connection_state_t st_;
  bool alive_ = true;
  Error death_;
  int channel_max_ = 0;
};

// Text of a non-normal RPC reply, e.g. Exception (404) Reason: "NOT_FOUND - ...".
std::string ReplyText(const amqp_rpc_reply_t& r);

inline amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
inline std::string ToString(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace hj::mq::amqp
