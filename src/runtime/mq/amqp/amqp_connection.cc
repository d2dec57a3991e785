/*
 * Opens and closes one broker connection and turns the library's replies and status codes into
 * errors. Open hands out a connection only after a successful login. Later failures pass through
 * Fail or FailStatus, which decide whether the connection is still usable and record the cause
 * through MarkDead. Once it is dead, the channel calls and Close return that stored cause without
 * touching the network.
 */
#include "runtime/mq/amqp/amqp_connection.h"

#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <sys/time.h>

namespace hj::mq::amqp {

namespace {

// Bounds on the network steps so that a silent peer cannot hold a caller
// forever: TCP connect and each RPC (channel open/close, declarations).
constexpr timeval kConnectTimeout{30, 0};
constexpr timeval kRpcTimeout{30, 0};

std::string CloseText(std::uint16_t code, amqp_bytes_t text) {
  return fmt::format("Exception ({}) Reason: \"{}\"", code, ToString(text));
}

}  // namespace

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id tells which struct decoded points to, so it must be checked before the cast.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return CloseText(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return CloseText(m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected server method 0x{:08X}", r.reply.id);
  }
  return "unknown RPC reply";
}

Result<std::unique_ptr<Connection>> Connection::Open(const RabbitMQConfig& cfg) {
  amqp_connection_state_t st = amqp_new_connection();
  if (st == nullptr) return Error("out of memory");
  // From here on the object owns the state, and every early return below frees it through the
  // destructor.
  std::unique_ptr<Connection> c(new Connection(st));
  amqp_socket_t* sock = amqp_tcp_socket_new(st);  // owned by the connection state
  if (sock == nullptr) return Error("out of memory");
  const int port = static_cast<int>(cfg.Port);
  int rc = amqp_socket_open_noblock(sock, cfg.Host.c_str(), port, &kConnectTimeout);
  if (rc != AMQP_STATUS_OK) {
    return Error(fmt::format("dial tcp {}:{}: {}", cfg.Host, cfg.Port, amqp_error_string2(rc)));
  }
  amqp_set_rpc_timeout(st, &kRpcTimeout);
  const std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  // rabbitmq-c sends the locale "en_US" and the PLAIN mechanism; channel_max 0
  // takes the broker's limit.
  amqp_rpc_reply_t r =
      amqp_login(st, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                 cfg.Username.c_str(), cfg.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    c->alive_ = false;
    return Error(ReplyText(r));
  }
  c->channel_max_ = amqp_get_channel_max(st);
  // A limit of 0 means the broker sets none, and channel numbers have 16 bits, so 0 becomes 65535
  // while 2047 stays. The publisher computes channel numbers modulo this value, so it must not be
  // 0.
  if (c->channel_max_ <= 0 || c->channel_max_ > 65535) c->channel_max_ = 65535;
  return c;
}

Connection::~Connection() {
  amqp_destroy_connection(st_);
}

void Connection::MarkDead(Error why) {
  // The first cause wins; failures that follow from it do not replace it.
  if (!alive_) return;
  alive_ = false;
  death_ = std::move(why);
}

Error Connection::Fail(const amqp_rpc_reply_t& r, amqp_channel_t channel, bool* channel_closed) {
  Error err(ReplyText(r));
  if (channel_closed) *channel_closed = false;
  // A channel close costs only that channel: for a 404 on a missing exchange the function answers,
  // sets channel_closed and returns with the connection alive. Everything else, including an
  // unexpected server method, falls through to MarkDead.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      if (int rc = amqp_send_method(st_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          rc != AMQP_STATUS_OK) {
        // The connection dies with the send error, but the caller still gets the broker's reason
        // for closing the channel.
        MarkDead(Error(amqp_error_string2(rc)));
      }
      if (channel_closed) *channel_closed = true;
      return err;
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      // Connection methods travel on channel 0. The result is ignored because the connection is
      // marked dead right after.
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(st_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
  }
  // Library failures (socket, timeout, protocol) leave the connection in an
  // unknown state: it is not used again.
  MarkDead(err);
  return err;
}

// A bare status does not say that only a channel failed, so the whole connection is given up. Call
// it only with a failure code, as AMQP_STATUS_OK would mark it dead too.
Error Connection::FailStatus(int status) {
  Error err(amqp_error_string2(status));
  MarkDead(err);
  return err;
}

Status Connection::OpenChannel(amqp_channel_t ch) {
  if (!alive_) return death_;
  amqp_channel_open(st_, ch);
  // The outcome of the open is read here, so no other RPC may come between the two calls.
  amqp_rpc_reply_t r = amqp_get_rpc_reply(st_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(r, ch);
  return OkStatus();
}

Status Connection::CloseChannel(amqp_channel_t ch) {
  if (!alive_) return death_;
  // An error here need not mean a dead connection; callers that want to go on check alive()
  // afterwards.
  amqp_rpc_reply_t r = amqp_channel_close(st_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail(r, ch);
  return OkStatus();
}

Status Connection::Close() {
  if (!alive_) return death_;
  amqp_rpc_reply_t r = amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
  // The connection counts as closed even when the broker's reply is bad. That error goes to this
  // caller only; later calls, a second Close included, get the text stored here.
  alive_ = false;
  death_ = Error("channel/connection is not open");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error(ReplyText(r));
  return OkStatus();
}

}  // namespace hj::mq::amqp
