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
//
// Send (the outbox's road) publishes on a channel of its own to the configured
// exchange. With publisher confirms that channel is in confirm mode: the
// broker acknowledges every message by its delivery tag (1, 2, ... on the
// channel), and an ack, a nack, or the loss of the channel or connection
// settles the outstanding tokens. Acknowledgements are read without waiting:
// every kDrainEvery sends, in Flush, on other calls that touch the connection,
// and by the keeper thread every kConfirmPoll while some are outstanding.
// Reports go to the listener outside the connection lock, one thread at a
// time, in the order in which they were settled.
//
// With mandatory publication a message the broker cannot route comes back as
// basic.return (before its ack): it is matched to the oldest outstanding send
// with its routing key and message id, and its ack then reports it failed.
//
// A broker that stops reading (connection.blocked by a memory or disk alarm,
// or frozen) leaves a publication blocked in its write: a watchdog closes the
// socket once a write has waited for the send timeout (mq.timeout), and
// Interrupt does the same at once, so that the write fails instead.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
// With confirms outstanding the keeper reads acknowledgements this often, so
// that they arrive while the sender is idle.
constexpr auto kConfirmPoll = std::chrono::milliseconds(10);
// Sends between two looks at what the broker sent (acks, channel closes).
constexpr int kDrainEvery = 64;
// How often a delivery thread looks at its stop request while idle.
constexpr timeval kDeliveryPoll{0, 200000};
// How often the watchdog looks at a write in progress.
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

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
    self->thread_ = std::thread([self] {
      pthread_setname_np(pthread_self(), "amqp-sub");
      self->Run();
    });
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
    live_fd_ = amqp_get_sockfd(conn_->state());
    keeper_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "amqp-keeper");
      Keep();
    });
    watchdog_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "amqp-watch");
      Watch();
    });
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

    Status st;
    {
      std::unique_lock lk(mu_);
      st = PublishLocked(lk, exchange, key, payload);
      if (conn_ && !conn_->alive()) LoseConnection();
    }
    DeliverReports();
    return st;
  }

  // Publishes to the configured exchange on the sending channel. Without
  // confirms the message counts as delivered once it is written to the
  // connection; with confirms once the broker acked it.
  Status Send(const TopicParts& topic, std::string_view payload, std::uint64_t token) override {
    return SendWithId(topic, payload, {}, token);
  }

  // The same, with the message's idempotency id as its message_id.
  Status SendWithId(const TopicParts& topic, std::string_view payload, std::string_view messageId,
                    std::uint64_t token) override {
    if (cfg_.Exchange.empty()) return Error("context exchange not found");
    const std::string key = JoinParts(topic, ".");
    Status st;
    {
      std::lock_guard lk(mu_);
      st = SendLocked(key, payload, messageId, token);
      if (conn_ && !conn_->alive()) LoseConnection();
    }
    DeliverReports();
    return st;
  }

  // Reads the acknowledgements that have arrived.
  void Flush() override {
    {
      std::lock_guard lk(mu_);
      sends_since_drain_ = 0;
      if (conn_ && conn_->alive()) Drain(/*full=*/false);
      if (conn_ && !conn_->alive()) LoseConnection();
    }
    DeliverReports();
  }

  bool CarriesMessageIds() const override { return true; }
  bool Ready() const override { return ready_.load(std::memory_order_acquire) && !closed_.load(); }

  // Ends a write blocked on a broker that does not read: the socket is shut
  // down, the write fails, the connection counts as lost and is dialled
  // again by the keeper.
  void Interrupt() override {
    std::lock_guard fl(fd_mu_);
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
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

  // Sends still awaiting their confirmation are reported failed.
  void Close() {
    if (closed_.exchange(true)) return;
    ready_.store(false, std::memory_order_release);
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
    // A write blocked on a broker that does not read would hold the lock.
    if (write_since_ms_.load(std::memory_order_relaxed) != 0) Interrupt();
    {
      std::unique_lock lk(mu_);
      while (dialing_) dial_cv_.wait(lk);
      if (conn_ && conn_->alive()) {
        Drain(/*full=*/false);  // acknowledgements already received still count
        FailUnconfirmed(ClosedError());
        if (conn_->alive()) {
          Status st = conn_->Close();
          if (!st.ok()) log::Default().Errorf("rabbitmq close error: {}", st.error().message());
        }
      }
      FailUnconfirmed(ClosedError());
      {
        std::lock_guard fl(fd_mu_);
        live_fd_ = -1;
      }
      conn_.reset();
      channels_.clear();
      send_ch_ = 0;
    }
    {
      std::lock_guard wl(watch_mu_);
      watch_stop_ = true;
    }
    watch_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    DeliverReports();
  }

 private:
  struct PubChannel {
    std::string exchange;
    amqp_channel_t number;
    std::uint64_t last_use;
  };

  // A Send awaiting its confirmation.
  struct Unconfirmed {
    std::uint64_t token = 0;
    bool settled = false;
    // Mandatory publication: what identifies a returned message, and why
    // the broker returned it.
    std::string key, messageId;
    std::optional<Error> returned;
  };

  // An outcome waiting to be handed to the listener.
  struct Report {
    std::uint64_t token;
    std::optional<Error> failure;  // none: delivered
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

  // Content type "text/plain"; delivery mode 2 with Persistent, else 1; the
  // message id when there is one.
  amqp_basic_properties_t Properties(std::string_view messageId) const {
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.content_type = amqp_cstring_bytes("text/plain");
    p.delivery_mode = cfg_.Persistent ? 2 : 1;
    if (!messageId.empty()) {
      p._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
      p.message_id = Bytes(messageId);
    }
    return p;
  }

  // One write to the connection, watched by the watchdog while it lasts.
  int Write(amqp_channel_t ch, const std::string& exchange, const std::string& key, bool mandatory,
            std::string_view payload, std::string_view messageId) {
    const amqp_basic_properties_t props = Properties(messageId);
    write_since_ms_.store(SteadyMs(), std::memory_order_relaxed);
    int rc = amqp_basic_publish(conn_->state(), ch, Bytes(exchange), Bytes(key), mandatory ? 1 : 0,
                                0, &props, Bytes(payload));
    write_since_ms_.store(0, std::memory_order_relaxed);
    return rc;
  }

  Status PublishLocked(std::unique_lock<std::mutex>& lk, const std::string& exchange,
                       const std::string& key, std::string_view payload) {
    HJ_RETURN_IF_ERROR(EnsureConnected(lk));
    HJ_ASSIGN_OR_RETURN(amqp_channel_t ch, ChannelFor(exchange));
    int rc = Write(ch, exchange, key, false, payload, {});
    if (rc != AMQP_STATUS_OK) return conn_->FailStatus(rc);
    return OkStatus();
  }

  // With mu_ held. Never dials: while the connection is down the sender is
  // told at once, and the keeper re-dials.
  Status SendLocked(const std::string& key, std::string_view payload, std::string_view messageId,
                    std::uint64_t token) {
    if (closed_.load()) return ClosedError();
    if (!conn_ || !conn_->alive()) return down_error_;
    HJ_ASSIGN_OR_RETURN(amqp_channel_t ch, SendChannel());
    const bool mandatory = cfg_.Mandatory && cfg_.Confirm;
    int rc = Write(ch, cfg_.Exchange, key, mandatory, payload, messageId);
    if (rc != AMQP_STATUS_OK) return conn_->FailStatus(rc);
    if (cfg_.Confirm) {
      if (unconfirmed_.empty() && keeper_idle_) keeper_cv_.notify_all();
      Unconfirmed u;
      u.token = token;
      if (mandatory) {
        u.key = key;
        u.messageId = messageId;
      }
      unconfirmed_.push_back(std::move(u));
    } else {
      Queue(token, std::nullopt);
    }
    if (++sends_since_drain_ >= kDrainEvery) {
      sends_since_drain_ = 0;
      Drain(/*full=*/false);
    }
    return OkStatus();
  }

  // With mu_ held: the sending channel, opened (and put in confirm mode) when
  // there is none.
  Result<amqp_channel_t> SendChannel() {
    if (send_ch_ != 0) return send_ch_;
    const amqp_channel_t n = FreeChannelNumber();
    HJ_RETURN_IF_ERROR(conn_->OpenChannel(n));
    if (cfg_.Confirm) {
      amqp_confirm_select(conn_->state(), n);
      amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->state());
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        bool closed = false;
        Error e = conn_->Fail(r, n, &closed);
        if (!closed && conn_->alive()) (void)conn_->CloseChannel(n);
        return e;
      }
    }
    send_ch_ = n;
    first_tag_ = 1;
    sends_since_drain_ = 0;
    return n;
  }

  // With mu_ held: settles the sends up to `tag` (only `tag` itself unless
  // `multiple`). Tags outside the outstanding range (already settled) are
  // ignored.
  void Settle(std::uint64_t tag, bool multiple, const std::optional<Error>& failure) {
    if (tag < first_tag_ || tag - first_tag_ >= unconfirmed_.size()) return;
    const std::size_t last = static_cast<std::size_t>(tag - first_tag_);
    for (std::size_t i = multiple ? 0 : last; i <= last; ++i) {
      Unconfirmed& u = unconfirmed_[i];
      if (u.settled) continue;
      u.settled = true;
      Queue(u.token, u.returned && !failure ? u.returned : failure);
    }
    while (!unconfirmed_.empty() && unconfirmed_.front().settled) {
      unconfirmed_.pop_front();
      ++first_tag_;
    }
  }

  // With mu_ held: the oldest outstanding send of this routing key and
  // message id, not yet returned, was returned by the broker; its ack
  // reports it failed.
  void MarkReturned(const std::string& key, const std::string& id, const Error& why) {
    for (Unconfirmed& u : unconfirmed_) {
      if (!u.settled && !u.returned && u.key == key && u.messageId == id) {
        u.returned = why;
        return;
      }
    }
  }

  // With mu_ held: every outstanding send failed (the channel or connection
  // that carried it is gone); the sending channel starts over.
  void FailUnconfirmed(const Error& why) {
    for (const Unconfirmed& u : unconfirmed_)
      if (!u.settled) Queue(u.token, why);
    unconfirmed_.clear();
    first_tag_ = 1;
    send_ch_ = 0;
  }

  void Queue(std::uint64_t token, std::optional<Error> failure) {
    reports_.push_back(Report{token, std::move(failure)});
  }

  // Hands the queued reports to the listener outside mu_. One thread at a
  // time does it, so reports keep their order; a caller that finds another
  // thread at it leaves its reports to that thread, which looks again after
  // it has finished.
  void DeliverReports() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (reports_.empty()) return;
      }
      if (reporting_.exchange(true, std::memory_order_acquire)) return;
      std::vector<Report> batch;
      for (;;) {
        {
          std::lock_guard lk(mu_);
          batch.swap(reports_);
        }
        if (batch.empty()) break;
        if (DeliveryListener* l = Listener()) {
          for (const Report& r : batch) {
            if (r.failure) {
              l->Failed(r.token, *r.failure);
            } else {
              l->Delivered(r.token);
            }
          }
        }
        batch.clear();
      }
      reporting_.store(false, std::memory_order_release);
    }
  }

  // With mu_ held and the connection found dead: the sends it carried fail,
  // and the transport is down until a dial succeeds.
  void LoseConnection() {
    down_error_ = conn_->death();
    FailUnconfirmed(down_error_);
    {
      std::lock_guard fl(fd_mu_);
      live_fd_ = -1;
    }
    conn_.reset();
    channels_.clear();
    ready_.store(false, std::memory_order_release);
  }

  // With mu_ held (through lk): a live publishing connection, re-dialled when
  // it was found closed, at most once per kRedialInterval. The dial itself runs
  // without the lock; concurrent callers meanwhile get the last error.
  Status EnsureConnected(std::unique_lock<std::mutex>& lk) {
    if (closed_.load()) return ClosedError();
    if (conn_) {
      Drain(/*full=*/false);
      if (conn_->alive()) return OkStatus();
      LoseConnection();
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
    {
      std::lock_guard fl(fd_mu_);
      live_fd_ = amqp_get_sockfd(conn_->state());
    }
    ready_.store(true, std::memory_order_release);
    log::Default().Infof("rabbitmq reconnected, host:{}:{}", cfg_.Host, cfg_.Port);
    return OkStatus();
  }

  // A channel number not in use, going round the whole range so that a late
  // frame of a closed channel never meets a new channel of the same number.
  amqp_channel_t FreeChannelNumber() {
    for (;;) {
      const amqp_channel_t n = next_channel_;
      next_channel_ = static_cast<amqp_channel_t>(n % conn_->channel_max() + 1);
      bool used = n == send_ch_;
      for (const auto& c : channels_) used = used || c.number == n;
      if (!used) return n;
    }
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
    const amqp_channel_t n = FreeChannelNumber();
    HJ_RETURN_IF_ERROR(conn_->OpenChannel(n));
    channels_.push_back(PubChannel{exchange, n, ++use_clock_});
    return n;
  }

  // With mu_ held: handles what the broker sent on the publishing connection
  // (confirmations, channel closes, connection close, heartbeats). `full` also
  // lets the library send a due heartbeat and notice a missing one even when
  // no byte is waiting.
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
      const bool on_send = send_ch_ != 0 && f.channel == send_ch_;
      switch (f.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD:
          if (on_send) {
            auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
            Settle(m->delivery_tag, m->multiple != 0, std::nullopt);
          }
          break;
        case AMQP_BASIC_NACK_METHOD:
          if (on_send) {
            auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
            Settle(m->delivery_tag, m->multiple != 0, Error("rabbitmq nack"));
          }
          break;
        case AMQP_BASIC_RETURN_METHOD: {
          // The message itself follows (header and body frames): its
          // message id tells it apart from others of the same routing key.
          auto* m = static_cast<amqp_basic_return_t*>(f.payload.method.decoded);
          const std::string key = ToString(m->routing_key);
          Error why(fmt::format("rabbitmq returned the message: {} {}", m->reply_code,
                                ToString(m->reply_text)));
          amqp_message_t msg{};
          amqp_rpc_reply_t r = amqp_read_message(st, f.channel, &msg, 0);
          if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            conn_->Fail(r, f.channel);
            break;
          }
          std::string id;
          if (msg.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG)
            id = ToString(msg.properties.message_id);
          amqp_destroy_message(&msg);
          if (on_send) MarkReturned(key, id, why);
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
          const std::string reason = CloseReason(*m);
          log::Default().Warnf("rabbitmq channel closed by the broker: {}", reason);
          std::erase_if(channels_, [&](const PubChannel& c) { return c.number == f.channel; });
          if (on_send) FailUnconfirmed(Error(reason));
          amqp_channel_close_ok_t ok{};
          if (int r = amqp_send_method(st, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
              r != AMQP_STATUS_OK) {
            conn_->FailStatus(r);
          }
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
          Error why(
              fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, ToString(m->reply_text)));
          amqp_connection_close_ok_t ok{};
          (void)amqp_send_method(st, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          conn_->MarkDead(why);
          break;
        }
        default:
          // Anything else (a late channel.close-ok, connection.blocked) needs no answer.
          break;
      }
    }
    amqp_maybe_release_buffers(st);
  }

  // Keeps the publishing connection: reads what the broker sent (heartbeats,
  // and confirmations while some are outstanding) and re-dials a lost
  // connection, so that Ready() turns true again without a publication.
  void Keep() {
    try {
      std::unique_lock lk(mu_);
      while (!closed_.load()) {
        const bool confirming = !unconfirmed_.empty();
        keeper_idle_ = !confirming;
        keeper_cv_.wait_for(lk, confirming ? kConfirmPoll : kKeeperPeriod, [&] {
          return closed_.load() || (keeper_idle_ && !unconfirmed_.empty());
        });
        keeper_idle_ = false;
        if (closed_.load()) break;
        if (conn_ && conn_->alive()) Drain(/*full=*/true);
        if (conn_ && !conn_->alive()) LoseConnection();
        if (!conn_) (void)EnsureConnected(lk);
        if (!reports_.empty()) {
          lk.unlock();
          DeliverReports();
          lk.lock();
        }
      }
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("rabbitmq connection keeper failed: {}", e.message());
    }
  }

  // Closes the socket under a write that has waited for the send timeout:
  // the broker does not read (blocked or frozen), and a write without a
  // deadline would hold the publisher (and a stop) for good.
  void Watch() {
    std::int64_t cut = 0;  // the write already cut
    std::unique_lock lk(watch_mu_);
    while (!watch_stop_) {
      watch_cv_.wait_for(lk, kWatchPeriod, [&] { return watch_stop_; });
      const std::int64_t since = write_since_ms_.load(std::memory_order_relaxed);
      if (since == 0 || since == cut) continue;
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(SendTimeout());
      const std::int64_t waited = SteadyMs() - since;
      if (waited < limit.count()) continue;
      cut = since;
      log::Default().Errorf(
          "rabbitmq publish blocked for {}ms (the broker does not read), "
          "closing the connection",
          waited);
      Interrupt();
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
  std::atomic<bool> ready_{true};  // a live publishing connection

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
  bool keeper_idle_ = false;  // the keeper waits the long period
  std::thread keeper_;

  // The publishing connection's socket while it lives (for Interrupt); the
  // start of the write in progress (steady ms; 0: none) for the watchdog.
  // Lock order: mu_ before fd_mu_.
  std::mutex fd_mu_;
  int live_fd_ = -1;
  std::atomic<std::int64_t> write_since_ms_{0};
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;  // guarded by watch_mu_
  std::thread watchdog_;

  // Sending channel (0: none yet) and its sends awaiting confirmation, in tag
  // order; the front has delivery tag first_tag_.
  amqp_channel_t send_ch_ = 0;
  std::deque<Unconfirmed> unconfirmed_;
  std::uint64_t first_tag_ = 1;
  int sends_since_drain_ = 0;
  std::vector<Report> reports_;         // settled, not yet handed to the listener
  std::atomic<bool> reporting_{false};  // a thread is handing reports over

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
