// AMQP transport. Publications share one connection whose use is serialised by
// a mutex (rabbitmq-c is not thread-safe per connection); each subscription
// owns a connection of its own, read only by its delivery thread.
//
// Opening and closing a channel per publication costs two round trips (about
// 1,800 publications/s against a local broker), so the publishing connection
// keeps one open channel per exchange. A broker refuses a publication (e.g. to
// a missing exchange) by closing that channel asynchronously; giving every
// exchange its own channel confines that to publications of the same
// exchange, which the broker would refuse as well. Channels are closed when
// the broker closes them, when the cache is full (least recently used) and
// with the connection.
#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/logger.h"
#include "runtime/mq/amqp/amqp.h"
#include "runtime/mq/amqp/amqp_connection.h"

namespace hj::mq {

namespace {

using amqp::Bytes;
using amqp::Connection;
using amqp::ToString;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRedialInterval = std::chrono::seconds(1);
// Drains broker frames and keeps heartbeats flowing on an idle connection.
constexpr auto kKeeperPeriod = std::chrono::seconds(1);
constexpr std::size_t kMaxPublishChannels = 16;
// How often a delivery thread looks at its stop request while idle.
constexpr timeval kDeliveryPoll{0, 200000};

const Error& ClosedError() {
  static const Error e("channel/connection is not open");
  return e;
}

std::string CloseReason(const amqp_channel_close_t& m) {
  return fmt::format("Exception ({}) Reason: \"{}\"", m.reply_code, ToString(m.reply_text));
}

// One Consume: its own connection, channel 1, and a delivery thread.
class Subscription {
 public:
  Subscription(std::string tag, int split_n, Handler handler, std::unique_ptr<Connection> conn)
      : tag_(std::move(tag)),
        split_n_(split_n),
        handler_(std::move(handler)),
        conn_(std::move(conn)) {}

  ~Subscription() {
    if (thread_.joinable()) {
      if (OnOwnThread()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // The thread keeps the subscription alive until it ends.
  static void Start(const std::shared_ptr<Subscription>& self) {
    self->thread_ = std::thread([self] { self->Run(); });
  }
  const std::string& tag() const { return tag_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  bool OnOwnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void RequestStop() { stop_.store(true, std::memory_order_release); }

  // Waits for the delivery thread (not from the thread itself) and returns the
  // outcome of the cancel it sent when it was asked to stop.
  Status Join() {
    if (thread_.joinable()) {
      if (OnOwnThread()) {
        thread_.detach();
        return OkStatus();
      }
      thread_.join();
    }
    return cancel_status_;
  }

 private:
  void Run() {
    try {
      Deliver();
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("rabbitmq delivery task failed, consumer:{}, error:{}", tag_,
                            e.message());
    }
    conn_.reset();
    done_.store(true, std::memory_order_release);
  }

  void Deliver() {
    amqp_connection_state_t st = conn_->state();
    while (!stop_.load(std::memory_order_acquire)) {
      amqp_maybe_release_buffers(st);
      amqp_envelope_t env;
      amqp_rpc_reply_t r = amqp_consume_message(st, &env, &kDeliveryPoll, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        std::string key = ToString(env.routing_key);
        std::string body = ToString(env.message.body);
        amqp_destroy_envelope(&env);
        handler_(key, splitN(key, '.', split_n_), body);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A method other than a delivery: the broker closing or cancelling.
        if (!HandleOtherFrame()) return;
        continue;
      }
      conn_->Fail(r, 1);
      return;  // the channel or the connection is gone
    }
    amqp_basic_cancel(st, 1, Bytes(tag_));
    amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      cancel_status_ = conn_->Fail(r, 1);
      return;
    }
    (void)conn_->Close();
  }

  // False when the subscription has ended.
  bool HandleOtherFrame() {
    amqp_connection_state_t st = conn_->state();
    amqp_frame_t f;
    int rc = amqp_simple_wait_frame_noblock(st, &f, &kDeliveryPoll);
    if (rc == AMQP_STATUS_TIMEOUT) return true;
    if (rc != AMQP_STATUS_OK) {
      conn_->FailStatus(rc);
      return false;
    }
    if (f.frame_type != AMQP_FRAME_METHOD) return true;
    switch (f.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(st, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        (void)conn_->Close();
        return false;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        conn_->MarkDead(ClosedError());
        return false;
      }
      case AMQP_BASIC_CANCEL_METHOD:  // the queue went away
        (void)conn_->Close();
        return false;
      default:
        return true;
    }
  }

  const std::string tag_;
  const int split_n_;
  const Handler handler_;
  std::unique_ptr<Connection> conn_;  // used only by the delivery thread once started
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  Status cancel_status_;  // written by the delivery thread; read after Join
};

class Rabbit final : public MQ {
 public:
  Rabbit(RabbitMQConfig cfg, std::unique_ptr<Connection> conn)
      : cfg_(std::move(cfg)), conn_(std::move(conn)), down_error_(ClosedError()) {
    last_dial_ = SteadyClock::now();
    keeper_ = std::thread([this] { Keep(); });
  }
  ~Rabbit() override { Close(); }

  void Callback(std::shared_ptr<mq::Callback>) override {}

  Status Publish(const Context& ctx, const TopicParts& topic, std::string_view payload) override {
    std::string exchange;
    if (auto v = ctx.Value("exchange")) {
      exchange = std::move(*v);
    } else if (!cfg_.Exchange.empty()) {
      exchange = cfg_.Exchange;
    } else {
      return Error("context exchange not found");
    }
    const std::string key = JoinParts(topic, ".");

    std::unique_lock lk(mu_);
    HJ_RETURN_IF_ERROR(EnsureConnected(lk));
    HJ_ASSIGN_OR_RETURN(amqp_channel_t ch, ChannelFor(exchange));
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(conn_->state(), ch, Bytes(exchange), Bytes(key), 0, 0, &props,
                                Bytes(payload));
    if (rc != AMQP_STATUS_OK) {
      channels_.clear();
      return conn_->FailStatus(rc);
    }
    return OkStatus();
  }

  Status Consume(const Context& ctx, const TopicParts& topic, int splitN,
                 Handler handler) override {
    std::string queue, exchange;
    if (auto v = ctx.Value("queue")) {
      queue = std::move(*v);
    } else if (!cfg_.Queue.empty()) {
      queue = cfg_.Queue;
    } else {
      return Error("context queue not found");
    }
    if (auto v = ctx.Value("exchange")) {
      exchange = std::move(*v);
    } else if (!cfg_.Exchange.empty()) {
      exchange = cfg_.Exchange;
    } else {
      return Error("context exchange not found");
    }
    if (closed_.load()) return ClosedError();
    const std::string key = JoinParts(topic, ".");

    HJ_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, Connection::Open(cfg_));
    HJ_RETURN_IF_ERROR(Declare(*conn, queue, exchange, key));
    auto sub = std::make_shared<Subscription>(key, splitN, std::move(handler), std::move(conn));
    std::lock_guard lk(subs_mu_);
    if (closed_.load()) return ClosedError();  // the connection closes with `sub`
    Reap();
    subs_.push_back(sub);
    Subscription::Start(sub);
    return OkStatus();
  }

  // Ends every subscription of this transport whose consumer tag is the parts
  // joined with "." (its cancel is sent on the channel that owns the consumer).
  Status UnSubscription(const Context&, const TopicParts& topic) override {
    if (closed_.load()) return ClosedError();
    const std::string key = JoinParts(topic, ".");
    std::vector<std::shared_ptr<Subscription>> ending;
    {
      std::lock_guard lk(subs_mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        if ((*it)->tag() == key && !(*it)->OnOwnThread()) {
          ending.push_back(*it);
          it = subs_.erase(it);
        } else {
          if ((*it)->tag() == key) (*it)->RequestStop();  // from its own handler
          ++it;
        }
      }
    }
    Status result;
    for (auto& s : ending) s->RequestStop();
    for (auto& s : ending) {
      Status st = s->Join();
      if (!st.ok() && result.ok()) result = st;
    }
    return result;
  }

  void Close() {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lk(mu_);
      keeper_cv_.notify_all();
    }
    if (keeper_.joinable()) keeper_.join();
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard lk(subs_mu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) s->RequestStop();
    for (auto& s : subs) (void)s->Join();
    std::unique_lock lk(mu_);
    while (dialing_) dial_cv_.wait(lk);
    if (conn_ && conn_->alive()) {
      Status st = conn_->Close();
      if (!st.ok()) log::Default().Errorf("rabbitmq close error: {}", st.error().message());
    }
    conn_.reset();
    channels_.clear();
  }

 private:
  struct PubChannel {
    std::string exchange;
    amqp_channel_t number;
    std::uint64_t last_use;
  };

  static Status Declare(Connection& c, const std::string& queue, const std::string& exchange,
                        const std::string& key) {
    amqp_connection_state_t st = c.state();
    const amqp_channel_t ch = 1;
    HJ_RETURN_IF_ERROR(c.OpenChannel(ch));
    auto check = [&]() -> Status {
      amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return c.Fail(r, ch);
      return OkStatus();
    };
    auto fail = [&](Status s) -> Status {
      (void)c.Close();
      return s;
    };
    // durable, deleted with its last consumer, not exclusive
    amqp_queue_declare_ok_t* q =
        amqp_queue_declare(st, ch, Bytes(queue), 0, 1, 0, 1, amqp_empty_table);
    if (Status s = check(); !s.ok()) return fail(s);
    const std::string declared = q ? ToString(q->queue) : queue;
    // topic, durable, kept when unused, not internal
    amqp_exchange_declare(st, ch, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (Status s = check(); !s.ok()) return fail(s);
    amqp_queue_bind(st, ch, Bytes(declared), Bytes(exchange), Bytes(key), amqp_empty_table);
    if (Status s = check(); !s.ok()) return fail(s);
    amqp_basic_qos(st, ch, 0, 1, 0);
    if (Status s = check(); !s.ok()) return fail(s);
    // consumer tag = binding key, local messages allowed, auto-ack, not exclusive
    amqp_basic_consume(st, ch, Bytes(declared), Bytes(key), 0, 1, 0, amqp_empty_table);
    if (Status s = check(); !s.ok()) return fail(s);
    return OkStatus();
  }

  // With mu_ held (through lk): a live publishing connection, re-dialled when
  // it was found closed, at most once per kRedialInterval. The dial itself runs
  // without the lock; concurrent callers meanwhile get the last error.
  Status EnsureConnected(std::unique_lock<std::mutex>& lk) {
    if (closed_.load()) return ClosedError();
    if (conn_) {
      Drain(/*full=*/false);
      if (conn_->alive()) return OkStatus();
      down_error_ = conn_->death();
      conn_.reset();
      channels_.clear();
    }
    const auto now = SteadyClock::now();
    if (dialing_ || now - last_dial_ < kRedialInterval) return down_error_;
    dialing_ = true;
    last_dial_ = now;
    lk.unlock();
    auto dialed = Connection::Open(cfg_);
    lk.lock();
    dialing_ = false;
    dial_cv_.notify_all();
    if (!dialed.ok()) {
      down_error_ = Error::Wrap("创建AMQP客户端错误: %w", dialed.error());
      return down_error_;
    }
    if (closed_.load()) {
      (void)dialed.value()->Close();
      return ClosedError();
    }
    conn_ = std::move(dialed).value();
    log::Default().Infof("rabbitmq reconnected, host:{}:{}", cfg_.Host, cfg_.Port);
    return OkStatus();
  }

  Result<amqp_channel_t> ChannelFor(const std::string& exchange) {
    for (auto& c : channels_) {
      if (c.exchange == exchange) {
        c.last_use = ++use_clock_;
        return c.number;
      }
    }
    if (channels_.size() >= kMaxPublishChannels) {
      auto lru = channels_.begin();
      for (auto it = channels_.begin(); it != channels_.end(); ++it)
        if (it->last_use < lru->last_use) lru = it;
      const amqp_channel_t n = lru->number;
      channels_.erase(lru);
      if (Status s = conn_->CloseChannel(n); !s.ok() && !conn_->alive()) return s.error();
    }
    // Numbers go round the whole range, so a late frame of a closed channel
    // never meets a new channel of the same number.
    amqp_channel_t n = 0;
    for (;;) {
      n = next_channel_;
      next_channel_ = static_cast<amqp_channel_t>(n % conn_->channel_max() + 1);
      bool used = false;
      for (const auto& c : channels_) used = used || c.number == n;
      if (!used) break;
    }
    HJ_RETURN_IF_ERROR(conn_->OpenChannel(n));
    channels_.push_back(PubChannel{exchange, n, ++use_clock_});
    return n;
  }

  // With mu_ held: handles what the broker sent on the publishing connection
  // (channel closes, connection close, heartbeats). `full` also lets the
  // library send a due heartbeat and notice a missing one even when no byte
  // is waiting.
  void Drain(bool full) {
    amqp_connection_state_t st = conn_->state();
    while (conn_->alive()) {
      if (!full && !amqp_frames_enqueued(st) && !amqp_data_in_buffer(st)) {
        pollfd p{amqp_get_sockfd(st), POLLIN, 0};
        if (poll(&p, 1, 0) == 0) break;
      }
      full = false;
      amqp_frame_t f;
      timeval zero{0, 0};
      int rc = amqp_simple_wait_frame_noblock(st, &f, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        conn_->FailStatus(rc);
        break;
      }
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
        log::Default().Warnf("rabbitmq channel closed by the broker: {}", CloseReason(*m));
        std::erase_if(channels_, [&](const PubChannel& c) { return c.number == f.channel; });
        amqp_channel_close_ok_t ok{};
        if (int r = amqp_send_method(st, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            r != AMQP_STATUS_OK) {
          conn_->FailStatus(r);
        }
      } else if (f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
        Error why(
            fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, ToString(m->reply_text)));
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        conn_->MarkDead(why);
      }
      // Anything else (a late channel.close-ok, connection.blocked) needs no answer.
    }
    amqp_maybe_release_buffers(st);
  }

  void Keep() {
    try {
      std::unique_lock lk(mu_);
      while (!closed_.load()) {
        keeper_cv_.wait_for(lk, kKeeperPeriod, [&] { return closed_.load(); });
        if (closed_.load()) break;
        if (conn_ && conn_->alive()) Drain(/*full=*/true);
      }
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("rabbitmq connection keeper failed: {}", e.message());
    }
  }

  // Reaps subscriptions whose delivery thread has ended (subs_mu_ held).
  void Reap() {
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->done() && !(*it)->OnOwnThread()) {
        (void)(*it)->Join();
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const RabbitMQConfig cfg_;
  std::atomic<bool> closed_{false};

  // Publishing connection; everything below up to subs_mu_ is guarded by mu_.
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  std::vector<PubChannel> channels_;
  std::uint64_t use_clock_ = 0;
  amqp_channel_t next_channel_ = 1;
  SteadyClock::time_point last_dial_;
  Error down_error_;  // why there is no connection (returned while re-dial waits)
  bool dialing_ = false;
  std::condition_variable dial_cv_;
  std::condition_variable keeper_cv_;
  std::thread keeper_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace

Result<Created> NewRabbitClient(const RabbitMQConfig& cfg) {
  auto conn = Connection::Open(cfg);
  if (!conn.ok()) return Error::Wrap("创建AMQP客户端错误: %w", conn.error());
  auto r = std::make_shared<Rabbit>(cfg, std::move(conn).value());
  Created out;
  out.mq = r;
  out.cleanup = [r] { r->Close(); };
  return out;
}

}  // namespace hj::mq
