// Kafka transport over librdkafka.
//
// Publishing: one producer handle (the cluster client) shared by all callers.
// A send is synchronous: the caller queues its message with a pointer to a
// waiter of its own and sleeps until the delivery report for exactly that
// message arrives; a dedicated poller thread serves the reports, so many
// callers wait at once and their messages share broker requests.
//
// Send (the outbox's road) produces without waiting: the token rides with the
// message and its delivery report, served by the same poller, tells the
// listener Delivered or Failed. Messages of one partition (all points of one
// device) keep their order through the client's retries: the producer is
// idempotent (see ProducerSettings), since without it a retried request can
// be overtaken by a later one even with a single request in flight. A Send
// with a message id carries it as the record header "hj212-id" (headers need
// brokers from 0.11 on, as idempotence does; older ones get no header).
//
// Subscribing: every Consume has its own consumer-group member and three
// threads (watcher, error task, consuming task). A group session runs from an
// assignment to the next revocation; its end ends the subscription, and the
// watcher then runs the recovery (Lost, then Connect, of every callback).
#include "runtime/mq/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/logger.h"
#include "runtime/mq/kafka/kafka_config.h"
#include "runtime/mq/kafka/partitioner.h"
#include "runtime/mq/kafka/topic_filter.h"

namespace hj::mq {

namespace {

using namespace std::chrono_literals;
using kafka::Balancer;

// How long creation waits for the cluster metadata.
constexpr auto kMetadataTimeout = 10s;
// How long the cleanup waits for messages still being sent.
constexpr int kFlushTimeoutMs = 10000;
constexpr auto kRecoveryDelay = 1s;
// Slice of the waits that also watch a context.
constexpr auto kWaitSlice = 50ms;
constexpr int kPollMs = 100;
// While every broker is down, the poller asks for the cluster metadata this
// often to notice that one is back.
constexpr auto kBrokerProbe = 1s;
constexpr int kBrokerProbeTimeoutMs = 500;

std::string PartsText(const TopicParts& parts) {
  return "[" + JoinParts(parts, " ") + "]";
}

Status Apply(rd_kafka_conf_t* conf, const kafka::Settings& settings) {
  char errstr[512];
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return Error(errstr);
    }
  }
  return OkStatus();
}

// librdkafka's own log lines (warnings and errors) go to the process logger.
void OnLog(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  if (level <= 4) log::Default().Warnf("kafka client: {}: {}", fac, buf);
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

// The waiter of one synchronous send; lives on the sender's stack until the
// delivery report for its message has been handed over.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// The opaque of every produced message: read by the partitioner and by the
// delivery report. A Publish's ticket lives on the caller's stack; a Send's
// is allocated and freed by its delivery report.
struct Ticket {
  std::atomic<std::uint64_t>* round_robin = nullptr;  // the topic's counter
  Pending* waiter = nullptr;                          // Publish: wakes the caller
  std::uint64_t token = 0;                            // Send: reported to the listener
};

struct TopicHandle {
  rd_kafka_topic_t* rkt = nullptr;
  std::atomic<std::uint64_t> round_robin{0};
};

// Generation of the consumer's current group session; librdkafka has no
// getter, but its serialised group metadata starts with the 7-byte magic
// "CGMDv2:" and the generation. -1 when unknown.
std::int32_t GenerationId(rd_kafka_t* rk) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (md == nullptr) return -1;
  void* buf = nullptr;
  std::size_t size = 0;
  rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size);
  rd_kafka_consumer_group_metadata_destroy(md);
  if (e != nullptr) {
    rd_kafka_error_destroy(e);
    return -1;
  }
  static constexpr char kMagic[7] = {'C', 'G', 'M', 'D', 'v', '2', ':'};
  std::int32_t g = -1;
  if (size >= sizeof kMagic + sizeof g && std::memcmp(buf, kMagic, sizeof kMagic) == 0)
    std::memcpy(&g, static_cast<const char*>(buf) + sizeof kMagic, sizeof g);
  rd_kafka_mem_free(rk, buf);
  return g;
}

std::string MemberId(rd_kafka_t* rk) {
  char* m = rd_kafka_memberid(rk);
  if (m == nullptr) return "";
  std::string s(m);
  rd_kafka_mem_free(rk, m);
  return s;
}

class KafkaMQ;

// One Consume.
class Subscription {
 public:
  Subscription(KafkaMQ* owner, TopicParts parts, int split_n, Handler handler, Context ctx,
               CancelFunc cancel)
      : owner_(owner),
        parts_(std::move(parts)),
        topic_string_(JoinParts(parts_, "/")),
        filter_(topic_string_),
        split_n_(split_n),
        handler_(std::move(handler)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  ~Subscription() {
    for (std::thread* t : {&watcher_, &error_task_, &consuming_task_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
    if (consumer_ != nullptr) rd_kafka_destroy(consumer_);  // never started
  }

  Status CreateConsumer(const KafkaConfig& cfg) {
    auto common = kafka::CommonSettings(cfg);
    if (!common.ok()) return common.error();
    ConfPtr conf(rd_kafka_conf_new());
    HJ_RETURN_IF_ERROR(Apply(conf.get(), *common));
    HJ_RETURN_IF_ERROR(Apply(conf.get(), kafka::ConsumerSettings(cfg)));
    HJ_RETURN_IF_ERROR(Apply(conf.get(), {{"log.connection.close", "false"}}));
    rd_kafka_conf_set_opaque(conf.get(), this);
    rd_kafka_conf_set_rebalance_cb(conf.get(), &Subscription::OnRebalance);
    rd_kafka_conf_set_error_cb(conf.get(), &Subscription::OnError);
    rd_kafka_conf_set_log_cb(conf.get(), &OnLog);
    char errstr[512];
    consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
    if (consumer_ == nullptr) return Error(errstr);
    conf.release();  // owned by the handle now
    // Errors and rebalances are served by the consuming task's polls.
    rd_kafka_poll_set_consumer(consumer_);
    return OkStatus();
  }

  // Each thread keeps the subscription alive until it ends.
  static void Start(const std::shared_ptr<Subscription>& self) {
    Subscription* s = self.get();
    s->watcher_ = std::thread([self] { self->Guard("watcher", [&] { self->Watch(); }); });
    s->error_task_ =
        std::thread([self] { self->Guard("error task", [&] { self->WatchErrors(); }); });
    s->consuming_task_ = std::thread([self] { self->ConsumeLoop(); });
  }

  // Waits for the threads other than the caller's own.
  void Join() {
    for (std::thread* t : {&watcher_, &error_task_, &consuming_task_})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }

  bool done() const { return running_.load(std::memory_order_acquire) == 0; }
  void Cancel() { cancel_(); }
  bool OnOwnThread() const {
    const auto me = std::this_thread::get_id();
    return me == watcher_.get_id() || me == error_task_.get_id() || me == consuming_task_.get_id();
  }

 private:
  template <class F>
  void Guard(const char* what, F&& f) {
    try {
      f();
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("kafka subscription {} failed, topic:{}, error:{}", what,
                            PartsText(parts_), e.message());
      cancel_();
    }
    running_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // The first report reaches the watcher; later ones are dropped (nobody
  // waits for them).
  void Report(const Error& e) {
    std::lock_guard lk(mu_);
    if (!report_) report_ = e;
    cv_.notify_all();
  }

  void Watch();

  void WatchErrors() {
    for (;;) {
      std::optional<Error> err;
      {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, kWaitSlice, [&] { return consumer_error_.has_value(); });
        err = consumer_error_;
      }
      if (err) {
        log::Default().Errorf("订阅数据,收到错误,topic:{},错误:{}", parts_[0], err->message());
        Report(*err);
        cancel_();
        return;
      }
      if (ctx_.Done()) {
        log::Default().Infof("订阅数据,上下文消费错误停止,topic:{}", parts_[0]);
        return;
      }
    }
  }

  void ConsumeLoop() {
    log::Default().Infof("订阅数据,topic:{}", parts_[0]);
    try {
      Status st = Session();
      if (!st.ok()) {
        log::Default().Errorf("订阅数据,消费错误,topic:{},错误:{}", parts_[0],
                              st.error().message());
        Report(st.error());
      }
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("订阅数据,消费错误,topic:{},错误:{}", parts_[0], e.message());
      Report(e);
    }
    // Whatever ended the session ends the subscription and its other tasks.
    cancel_();
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
    consumer_ = nullptr;
    running_.fetch_sub(1, std::memory_order_acq_rel);
  }

  Status Session() {
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, parts_[0].c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t err = rd_kafka_subscribe(consumer_, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (err) return Error(rd_kafka_err2str(err));
    while (!ctx_.Done()) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer_, kPollMs);
      if (m == nullptr) continue;
      std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> guard(
          m, rd_kafka_message_destroy);
      if (m->err) {
        SetConsumerError(Error(rd_kafka_message_errstr(m)));
        continue;
      }
      Handle(*m);
    }
    return OkStatus();
  }

  void Handle(const rd_kafka_message_t& m) {
    std::string topic = rd_kafka_topic_name(m.rkt);
    topic.push_back('/');
    if (m.key) topic.append(static_cast<const char*>(m.key), m.key_len);
    if (filter_.Match(topic)) {
      std::string value;
      if (m.payload) value.assign(static_cast<const char*>(m.payload), m.len);
      handler_(topic, splitN(topic, '/', split_n_), value);
    }
    // Marked consumed whether it matched or not; committed by the periodic
    // commit (none when auto-commit is off).
    rd_kafka_offset_store(m.rkt, m.partition, m.offset);
  }

  void SetConsumerError(Error e) {
    std::lock_guard lk(mu_);
    if (!consumer_error_) consumer_error_ = std::move(e);
    cv_.notify_all();
  }

  static void OnError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    // A lost connection to one broker is retried by the client itself.
    if (err == RD_KAFKA_RESP_ERR__TRANSPORT) return;
    static_cast<Subscription*>(opaque)->SetConsumerError(Error(reason));
  }

  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* partitions, void* opaque) {
    auto* self = static_cast<Subscription*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      rd_kafka_assign(rk, partitions);
      log::Default().Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}",
                           PartsText(self->parts_), MemberId(rk), GenerationId(rk));
      return;
    }
    if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
      log::Default().Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}",
                           PartsText(self->parts_), MemberId(rk), GenerationId(rk));
      rd_kafka_assign(rk, nullptr);
      self->cancel_();
      return;
    }
    rd_kafka_assign(rk, nullptr);
    self->SetConsumerError(Error(rd_kafka_err2str(err)));
  }

  KafkaMQ* const owner_;
  const TopicParts parts_;
  const std::string topic_string_;
  const kafka::TopicFilter filter_;
  const int split_n_;
  const Handler handler_;
  const Context ctx_;
  const CancelFunc cancel_;
  rd_kafka_t* consumer_ = nullptr;  // used by the consuming task once started

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> report_;          // for the watcher
  std::optional<Error> consumer_error_;  // for the error task

  std::atomic<int> running_{3};
  std::thread watcher_, error_task_, consuming_task_;
};

class KafkaMQ final : public MQ {
 public:
  explicit KafkaMQ(KafkaConfig cfg)
      : config_(std::move(cfg)),
        balancer_(kafka::ParseBalancer(config_.Balancer)),
        headers_(kafka::RecordHeaders(config_)) {}
  ~KafkaMQ() override { Close(); }

  Status Open(const kafka::Settings& common) {
    ConfPtr conf(rd_kafka_conf_new());
    HJ_RETURN_IF_ERROR(Apply(conf.get(), common));
    HJ_RETURN_IF_ERROR(Apply(conf.get(), kafka::ProducerSettings(config_)));
    HJ_RETURN_IF_ERROR(Apply(conf.get(), {{"log.connection.close", "false"}}));
    // The partitioner goes on the default topic configuration through the C
    // API; it then applies to every topic of this producer.
    rd_kafka_topic_conf_t* tconf = rd_kafka_conf_get_default_topic_conf(conf.get());
    if (tconf == nullptr) {
      tconf = rd_kafka_topic_conf_new();
      rd_kafka_conf_set_default_topic_conf(conf.get(), tconf);
    }
    rd_kafka_topic_conf_set_partitioner_cb(tconf, &KafkaMQ::Partition);
    rd_kafka_topic_conf_set_opaque(tconf, this);
    rd_kafka_conf_set_opaque(conf.get(), this);
    rd_kafka_conf_set_dr_msg_cb(conf.get(), &KafkaMQ::OnDelivery);
    rd_kafka_conf_set_error_cb(conf.get(), &KafkaMQ::OnClientError);
    rd_kafka_conf_set_log_cb(conf.get(), &OnLog);
    char errstr[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
    if (rk == nullptr) return Error(errstr);
    conf.release();
    client_ = rk;
    poller_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kafka-poll");
      Poll();
    });

    // Reach the cluster now, so that an unreachable one fails creation.
    const auto end = std::chrono::steady_clock::now() + kMetadataTimeout;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR__TIMED_OUT;
    while (std::chrono::steady_clock::now() < end) {
      const rd_kafka_metadata_t* md = nullptr;
      err = rd_kafka_metadata(rk, 0, nullptr, &md, 500);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_metadata_destroy(md);
        return OkStatus();
      }
      std::lock_guard lk(client_error_mu_);
      if (all_brokers_down_) break;
    }
    std::string why = rd_kafka_err2str(err);
    {
      std::lock_guard lk(client_error_mu_);
      if (!last_client_error_.empty()) why = last_client_error_;
    }
    StopClient(/*flush=*/false);
    closed_.store(true);
    return Error(why);
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(cb_mu_);
    callbacks_.push_back(std::move(cb));
  }

  Status Publish(const Context&, const TopicParts& topic, std::string_view payload) override {
    if (topic.empty()) return Error("topic为空");
    const std::string key = Key(topic);
    std::shared_lock lk(lock_);
    if (client_ == nullptr || closed_.load()) return Error("客户端为空");
    auto handle = Topic(topic[0]);
    if (!handle.ok()) return Error::Wrap("创建生产者错误:%w", handle.error());
    Pending p;
    Ticket t{&(*handle)->round_robin, &p, 0};
    if (rd_kafka_produce((*handle)->rkt, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                         const_cast<char*>(payload.data()), payload.size(), key.data(), key.size(),
                         &t) != 0) {
      return Error::Wrap("发送消息错误:%w", Error(rd_kafka_err2str(rd_kafka_last_error())));
    }
    std::unique_lock pl(p.mu);
    p.cv.wait(pl, [&] { return p.done; });
    if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR)
      return Error::Wrap("发送消息错误:%w", Error(rd_kafka_err2str(p.err)));
    return OkStatus();
  }

  // Produces without waiting; the delivery report settles `token`. Fails at
  // once while every broker is known down, and when the client's queue is
  // full (queue.buffering.max.messages) or the message too large.
  Status Send(const TopicParts& topic, std::string_view payload, std::uint64_t token) override {
    return SendWithId(topic, payload, {}, token);
  }

  Status SendWithId(const TopicParts& topic, std::string_view payload, std::string_view messageId,
                    std::uint64_t token) override {
    if (topic.empty()) return Error("topic为空");
    const std::string key = Key(topic);
    std::shared_lock lk(lock_);
    if (client_ == nullptr || closed_.load()) return Error("客户端为空");
    if (brokers_down_.load(std::memory_order_acquire))
      return Error::Wrap("发送消息错误:%w",
                         Error(rd_kafka_err2str(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)));
    auto handle = Topic(topic[0]);
    if (!handle.ok()) return Error::Wrap("创建生产者错误:%w", handle.error());
    auto t = std::make_unique<Ticket>(Ticket{&(*handle)->round_robin, nullptr, token});
    rd_kafka_resp_err_t err;
    if (headers_ && !messageId.empty()) {
      err = rd_kafka_producev(client_, RD_KAFKA_V_RKT((*handle)->rkt),
                              RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                              RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
                              RD_KAFKA_V_KEY(key.data(), key.size()),
                              RD_KAFKA_V_HEADER(kafka::kIdHeader, messageId.data(),
                                                static_cast<ssize_t>(messageId.size())),
                              RD_KAFKA_V_OPAQUE(t.get()), RD_KAFKA_V_END);
    } else {
      err = rd_kafka_produce((*handle)->rkt, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                             const_cast<char*>(payload.data()), payload.size(), key.data(),
                             key.size(), t.get()) != 0
                ? rd_kafka_last_error()
                : RD_KAFKA_RESP_ERR_NO_ERROR;
    }
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
      return Error::Wrap("发送消息错误:%w", Error(rd_kafka_err2str(err)));
    t.release();  // freed by the delivery report
    return OkStatus();
  }

  bool CarriesMessageIds() const override { return true; }
  // False while the client reports every broker down (until a metadata
  // request or a delivery succeeds again).
  bool Ready() const override {
    return !closed_.load() && !brokers_down_.load(std::memory_order_acquire);
  }

  Status Consume(const Context& ctx, const TopicParts& topic, int splitN,
                 Handler handler) override {
    if (topic.empty()) return Error("topic为空");
    {
      std::shared_lock lk(lock_);
      if (client_ == nullptr || closed_.load()) return Error("客户端为空");
    }
    auto [sub_ctx, cancel] = ctx.WithCancel();
    auto sub =
        std::make_shared<Subscription>(this, topic, splitN, std::move(handler), sub_ctx, cancel);
    if (Status st = sub->CreateConsumer(config_); !st.ok())
      return Error::Wrap("创建消费者错误:%w", st.error());
    std::lock_guard lk(subs_mu_);
    if (closed_.load()) return Error("客户端为空");
    Reap();
    subs_.push_back(sub);
    Subscription::Start(sub);
    return OkStatus();
  }

  // A subscription ends only with its context or its group session.
  Status UnSubscription(const Context&, const TopicParts& topic) override {
    if (topic.empty()) return Error("topic为空");
    return OkStatus();
  }

  // Waits kRecoveryDelay, then tells every callback of the loss and of the
  // connection, in registration order. Runs on a watcher thread; callbacks
  // are called without the transport's locks, so they may subscribe, publish
  // or register callbacks. An error ends the process.
  void Recover() {
    {
      std::unique_lock lk(recovery_mu_);
      if (recovery_cv_.wait_for(lk, kRecoveryDelay, [&] { return closing_; })) return;
    }
    std::lock_guard lk(recovery_mu_);
    if (closing_) return;
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard c(cb_mu_);
      cbs = callbacks_;
    }
    log::Default().Infof("lost callback");
    for (auto& cb : cbs) {
      if (Status st = cb->Lost(*this); !st.ok())
        log::Default().Fatalf("lost callback err, {}", st.error().message());
    }
    log::Default().Infof("connect callback");
    for (auto& cb : cbs) {
      if (Status st = cb->Connect(*this); !st.ok())
        log::Default().Fatalf("connect callback err, {}", st.error().message());
    }
  }

  void Close() {
    if (closed_.exchange(true)) return;
    log::Default().Infof("关闭kafka客户端");
    {
      std::lock_guard lk(recovery_mu_);
      closing_ = true;
      recovery_cv_.notify_all();
    }
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard lk(subs_mu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) s->Cancel();
    for (auto& s : subs) s->Join();
    subs.clear();
    StopClient(/*flush=*/true);
  }

 private:
  Result<TopicHandle*> Topic(const std::string& name) {
    std::lock_guard lk(topics_mu_);
    auto it = topics_.find(name);
    if (it != topics_.end()) return it->second.get();
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(client_, name.c_str(), nullptr);
    if (rkt == nullptr) return Error(rd_kafka_err2str(rd_kafka_last_error()));
    auto h = std::make_unique<TopicHandle>();
    h->rkt = rkt;
    TopicHandle* raw = h.get();
    topics_.emplace(name, std::move(h));
    return raw;
  }

  // Topic = first part; key = the other parts joined with "/", or the first
  // part when it is alone.
  static std::string Key(const TopicParts& topic) {
    if (topic.size() < 2) return topic[0];
    std::string key;
    for (std::size_t i = 1; i < topic.size(); ++i) {
      if (i > 1) key.push_back('/');
      key += topic[i];
    }
    return key;
  }

  // Serves delivery reports (and client errors); while every broker is down
  // it also probes the cluster, since the client tells when brokers go but
  // not when they come back.
  void Poll() {
    try {
      auto last_probe = std::chrono::steady_clock::now();
      while (!stop_poller_.load(std::memory_order_acquire)) {
        rd_kafka_poll(client_, kPollMs);
        if (!brokers_down_.load(std::memory_order_acquire)) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_probe < kBrokerProbe) continue;
        last_probe = now;
        const rd_kafka_metadata_t* md = nullptr;
        if (rd_kafka_metadata(client_, 0, nullptr, &md, kBrokerProbeTimeoutMs) ==
            RD_KAFKA_RESP_ERR_NO_ERROR) {
          rd_kafka_metadata_destroy(md);
          brokers_down_.store(false, std::memory_order_release);
        }
      }
    } catch (...) {
      Error e = ErrorFromCurrentException();
      log::Default().Errorf("kafka delivery poller failed: {}", e.message());
    }
  }

  void StopClient(bool flush) {
    std::unique_lock lk(lock_);  // waits for sends in progress
    if (client_ == nullptr) return;
    stop_poller_.store(true, std::memory_order_release);
    if (poller_.joinable()) poller_.join();
    if (flush) {
      if (rd_kafka_resp_err_t err = rd_kafka_flush(client_, kFlushTimeoutMs); err)
        log::Default().Errorf("关闭kafka客户端错误:{}", rd_kafka_err2str(err));
    }
    // Whatever is still queued or in flight is reported failed (each Send
    // hears exactly one outcome).
    rd_kafka_purge(client_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(client_, 0);
    {
      std::lock_guard t(topics_mu_);
      for (auto& [name, h] : topics_) rd_kafka_topic_destroy(h->rkt);
      topics_.clear();
    }
    rd_kafka_destroy(client_);
    client_ = nullptr;
  }

  void Reap() {
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->done() && !(*it)->OnOwnThread()) {
        (*it)->Join();
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static int32_t Partition(const rd_kafka_topic_t*, const void* key, size_t keylen,
                           int32_t partitions, void* rkt_opaque, void* msg_opaque) {
    auto* self = static_cast<KafkaMQ*>(rkt_opaque);
    auto* t = static_cast<Ticket*>(msg_opaque);
    std::string_view k(static_cast<const char*>(key), key ? keylen : 0);
    return kafka::ChoosePartition(self->balancer_, k, partitions, t ? t->round_robin : nullptr);
  }

  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* t = static_cast<Ticket*>(m->_private);
    if (t == nullptr) return;
    if (Pending* p = t->waiter) {
      std::lock_guard lk(p->mu);
      p->err = m->err;
      p->done = true;
      p->cv.notify_one();
      return;
    }
    std::unique_ptr<Ticket> owned(t);
    auto* self = static_cast<KafkaMQ*>(opaque);
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR)
      self->brokers_down_.store(false, std::memory_order_release);
    DeliveryListener* l = self->Listener();
    if (l == nullptr) return;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      l->Delivered(t->token);
    } else {
      l->Failed(t->token, Error::Wrap("发送消息错误:%w", Error(rd_kafka_err2str(m->err))));
    }
  }

  static void OnClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* self = static_cast<KafkaMQ*>(opaque);
    // The idempotent producer cannot go on after a fatal error (e.g. a broker
    // that lost acknowledged messages): every later send fails.
    if (err == RD_KAFKA_RESP_ERR__FATAL)
      log::Default().Errorf("kafka producer fatal error: {}", reason);
    std::lock_guard lk(self->client_error_mu_);
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
      self->all_brokers_down_ = true;
      self->brokers_down_.store(true, std::memory_order_release);
    } else {
      self->last_client_error_ = reason;
    }
  }

  const KafkaConfig config_;
  const Balancer balancer_;
  const bool headers_;  // message ids go out as record headers
  std::atomic<bool> closed_{false};

  // Guards the client's lifetime: shared by sends, exclusive to tear it down.
  std::shared_mutex lock_;
  rd_kafka_t* client_ = nullptr;
  std::thread poller_;
  std::atomic<bool> stop_poller_{false};
  std::mutex topics_mu_;
  std::map<std::string, std::unique_ptr<TopicHandle>> topics_;

  std::atomic<bool> brokers_down_{false};  // every broker down, as the client last said

  std::mutex client_error_mu_;
  bool all_brokers_down_ = false;  // seen while opening
  std::string last_client_error_;

  std::mutex cb_mu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::mutex recovery_mu_;  // one recovery at a time; also guards closing_
  std::condition_variable recovery_cv_;
  bool closing_ = false;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

void Subscription::Watch() {
  std::optional<Error> report;
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWaitSlice, [&] { return report_.has_value(); });
    report = report_;
    if (report || ctx_.Done()) break;
  }
  if (report) {
    log::Default().Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", PartsText(parts_),
                          report->message());
  } else {
    log::Default().Infof("订阅数据,发起停止,topic:{}", PartsText(parts_));
  }
  owner_->Recover();
}

}  // namespace

Result<Created> NewKafkaClient(const KafkaConfig& cfg) {
  HJ_ASSIGN_OR_RETURN(kafka::Settings common, kafka::CommonSettings(cfg));
  if (!kafka::RecordHeaders(cfg))
    log::Default().Warnf(
        "kafka: mq.kafka.version={} 早于 0.11: 生产者不是幂等的 (客户端重试可能打乱分区内的顺序并"
        "产生重复), 消息也不带 {} 头; 0.11 及以后的 broker 请设置其版本",
        cfg.Version, kafka::kIdHeader);
  auto k = std::make_shared<KafkaMQ>(cfg);
  if (Status st = k->Open(common); !st.ok())
    return Error::Wrap("创建kafka客户端错误:%w", st.error());
  Created out;
  out.mq = k;
  out.cleanup = [k] { k->Close(); };
  return out;
}

}  // namespace hj::mq
