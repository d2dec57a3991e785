#include "runtime/mq/mqtt/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "runtime/mq/mqtt/publish_connection.h"

namespace hj::mq {
namespace {

// Publications taken by Publish but not yet written to the socket. Past this
// bound Publish waits for room (at most kQueueTimeout) so that a slow or
// stalled broker cannot make the queue grow without limit.
constexpr long kMaxQueued = 10000;
constexpr auto kQueueTimeout = std::chrono::seconds(30);
// What the cleanup allows for queued publications to be written.
constexpr auto kDrain = std::chrono::milliseconds(250);
// Received messages are handed to handlers on these threads; the network
// thread waits when this many deliveries are pending (TCP then pushes back).
constexpr int kHandlerThreads = 4;
constexpr std::size_t kMaxPendingDeliveries = 1024;
// Reconnection delay: 1 s, growing by 1 s per failed attempt up to 30 s.
// Points wait in the outbox while the broker is away, so the delay after it
// returns is what a station's data waits for: the client's quadratic growth
// (1, 4, 9, 16 s…) up to minutes would keep a whole outbox waiting long after
// a short broker restart.
constexpr unsigned kReconnectDelay = 1;
constexpr unsigned kReconnectDelayMax = 30;

void LibInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string ErrnoText(int e) {
  return std::error_code(e, std::system_category()).message();
}

// The client's text for a libmosquitto result; `err` is errno right after the call.
std::string ClientError(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(err);
  return mosquitto_strerror(rc);
}

Error NotConnected() {
  return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
}

// Threads that run posted tasks. The queue is bounded when maxQueue > 0: Post
// then waits for room. Stop drops tasks not yet started and ends the threads
// once their current task returns.
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t maxQueue) : threads_(threads) { st_->max = maxQueue; }
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start() {
    for (int i = 0; i < threads_; ++i) {
      // The thread holds the state itself, so a pool stopped from one of its
      // own tasks can let that thread finish on its own.
      workers_.emplace_back([st = st_] {
        pthread_setname_np(pthread_self(), "mqtt-cb");
        Run(*st);
      });
    }
  }

  // False once the pool is stopped.
  bool Post(std::function<void()> f) {
    std::unique_lock lk(st_->mu);
    st_->space.wait(lk, [&] { return st_->stopping || st_->max == 0 || st_->q.size() < st_->max; });
    if (st_->stopping) return false;
    st_->q.push_back(std::move(f));
    st_->work.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping && workers_.empty()) return;
      st_->stopping = true;
      st_->q.clear();
    }
    st_->work.notify_all();
    st_->space.notify_all();
    for (auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    workers_.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable space;
    std::deque<std::function<void()>> q;
    std::size_t max = 0;
    bool stopping = false;
  };

  static void Run(State& st) {
    while (true) {
      std::function<void()> f;
      {
        std::unique_lock lk(st.mu);
        st.work.wait(lk, [&] { return st.stopping || !st.q.empty(); });
        if (st.stopping) return;
        f = std::move(st.q.front());
        st.q.pop_front();
      }
      st.space.notify_one();
      f();
    }
  }

  int threads_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<std::thread> workers_;
};

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(MQTTOptions o)
      : opts_(std::move(o)), address_(fmt::format("tcp://{}:{}", opts_.host, opts_.port)) {}
  ~MQTTClient() override {
    Close();
    if (m_) mosquitto_destroy(m_);
  }

  Status Start();
  void Close();

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    if (!cb) return;
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }
  Status Consume(const Context& ctx, const TopicParts& topic, int splitN, Handler handler) override;
  Status Publish(const Context& ctx, const TopicParts& topic, std::string_view payload) override;
  Status Send(const TopicParts& topic, std::string_view payload, std::uint64_t token) override;
  void Flush() override;
  bool Ready() const override { return pub_ && pub_->Ready(); }
  Status UnSubscription(const Context& ctx, const TopicParts& topic) override;

 private:
  struct Route {
    std::string filter;
    int splitN;
    Handler handler;
  };
  // A SUBSCRIBE or UNSUBSCRIBE waiting for its acknowledgement.
  struct Pending {
    std::string what;
    bool done = false;
    std::optional<Error> err;
  };

  static MQTTClient* Self(void* p) { return static_cast<MQTTClient*>(p); }
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);

  void HandleConnected();
  void HandleLost(const std::string& why);
  // The network thread ("mqtt"): reads, writes what publishers could not
  // write themselves, keeps the connection alive and reconnects.
  void NetLoop();
  void WakeNet();
  Error ConnectError(const std::string& text) const {
    return Error(fmt::format("连接MQTT服务器 {} 失败: {}", address_, text));
  }
  Status Reserve();
  void Release();
  void WakeQueueWaiters();
  // Sends a SUBSCRIBE/UNSUBSCRIBE through `send` (which reports the message
  // id) and waits for its acknowledgement or the end of the connection.
  Status Request(const std::string& what, const std::function<int(int*)>& send);
  void FailPending(const std::string& why);
  std::shared_ptr<WorkerPool> Deliveries();

  const MQTTOptions opts_;
  const std::string address_;
  mosquitto* m_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};

  // Outcome of the first connection, and whether its "connected" handling ran.
  std::mutex startMu_;
  std::condition_variable startCv_;
  bool startDone_ = false;
  bool firstHandled_ = false;
  std::optional<Error> startErr_;

  // The outbox's publications (Send) travel on a connection of their own;
  // set once by Start.
  std::unique_ptr<PublishConnection> pub_;

  std::thread net_;
  int wakeFd_ = -1;
  std::atomic<unsigned> reconnects_{0};

  std::atomic<long> queued_{0};
  std::atomic<int> queueWaiters_{0};
  std::mutex queueMu_;
  std::condition_variable queueCv_;

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  std::map<int, std::shared_ptr<Pending>> pending_;
  std::map<int, bool> earlyAcks_;  // acknowledgement before the id was recorded: refused?
  std::uint64_t pendingGen_ = 0;   // incremented when the pending requests are failed

  std::shared_mutex routesMu_;  // guards routes_ and deliveries_
  std::vector<std::shared_ptr<const Route>> routes_;
  std::shared_ptr<WorkerPool> deliveries_;

  // Connection handlers run here, one at a time in the order of the events,
  // never on the network thread (a callback may subscribe and wait for the
  // acknowledgement, which the network thread delivers).
  WorkerPool events_{1, 0};
};

Status MQTTClient::Start() {
  LibInit();
  // No client identifier with a clean session: the broker assigns one.
  m_ = mosquitto_new(nullptr, true, this);
  if (!m_) return ConnectError(ErrnoText(errno));
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION,
                       opts_.protocolVersion == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m_, &OnConnect);
  mosquitto_disconnect_callback_set(m_, &OnDisconnect);
  mosquitto_publish_callback_set(m_, &OnPublish);
  mosquitto_subscribe_callback_set(m_, &OnSubscribe);
  mosquitto_unsubscribe_callback_set(m_, &OnUnsubscribe);
  mosquitto_message_callback_set(m_, &OnMessage);
  if (!opts_.username.empty()) {
    int rc = mosquitto_username_pw_set(m_, opts_.username.c_str(),
                                       opts_.password.empty() ? nullptr : opts_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return ConnectError(ClientError(rc, errno));
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return ConnectError(ErrnoText(errno));
  events_.Start();

  // The client runs without its own thread: a publication is written to the
  // socket by the thread that publishes. NetLoop reads, keeps the connection
  // alive and writes only what a publisher left (a full socket buffer).
  int rc = mosquitto_connect_async(m_, opts_.host.c_str(), opts_.port, opts_.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) return ConnectError(ClientError(rc, errno));
  net_ = std::thread([this] { NetLoop(); });

  std::unique_lock lk(startMu_);
  bool answered = startCv_.wait_for(lk, opts_.connectTimeout, [&] { return startDone_; });
  if (!answered) {
    return ConnectError(fmt::format("{}秒内未完成连接", opts_.connectTimeout.count()));
  }
  if (startErr_) return *startErr_;
  // Let the first "connected" handling run before creation returns.
  startCv_.wait_for(lk, opts_.connectTimeout, [&] { return firstHandled_; });
  lk.unlock();

  PublishSettings ps;
  ps.host = opts_.host;
  ps.port = opts_.port;
  ps.username = opts_.username;
  ps.password = opts_.password;
  ps.keepAlive = opts_.keepAlive;
  ps.connectTimeout = opts_.connectTimeout;
  ps.protocolVersion = opts_.protocolVersion;
  ps.qos = opts_.qos;
  ps.address = address_;
  auto pub = std::make_unique<PublishConnection>(std::move(ps), [this] { return Listener(); });
  HJ_RETURN_IF_ERROR(pub->Start());
  pub_ = std::move(pub);
  return OkStatus();
}

void MQTTClient::Close() {
  if (closed_.exchange(true)) return;
  if (pub_) pub_->Close(kDrain);
  auto end = std::chrono::steady_clock::now() + kDrain;
  while (m_ && connected_.load() && queued_.load() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Deliveries stop first: the network thread may be waiting for room in
  // their queue, and it must run to its end below.
  std::shared_ptr<WorkerPool> d;
  {
    std::unique_lock lk(routesMu_);
    d = std::move(deliveries_);
  }
  if (d) d->Stop();
  if (m_) mosquitto_disconnect(m_);  // written at once; the loss is handled here
  WakeNet();
  if (net_.joinable()) net_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  if (m_ && mosquitto_socket(m_) >= 0) OnDisconnect(m_, this, MOSQ_ERR_SUCCESS);
  connected_.store(false);
  FailPending("MQTT 客户端已关闭");
  WakeQueueWaiters();
  events_.Stop();
}

// ---- network-thread callbacks

void MQTTClient::OnConnect(mosquitto*, void* self, int rc) {
  MQTTClient* c = Self(self);
  if (rc != 0) {
    // Refused by the broker. A refused first connection fails the creation;
    // after a loss the client keeps retrying by itself.
    std::lock_guard lk(c->startMu_);
    if (!c->startDone_) {
      c->startDone_ = true;
      c->startErr_ = c->ConnectError(mosquitto_connack_string(rc));
      c->startCv_.notify_all();
    }
    return;
  }
  // Publications queued on the previous connection were discarded with it.
  c->queued_.store(0);
  c->reconnects_.store(0);
  c->connected_.store(true);
  {
    std::lock_guard lk(c->startMu_);
    c->startDone_ = true;
    c->startCv_.notify_all();
  }
  c->events_.Post([c] { c->HandleConnected(); });
}

void MQTTClient::OnDisconnect(mosquitto*, void* self, int rc) {
  int err = errno;
  MQTTClient* c = Self(self);
  // rc 0: our own DISCONNECT (cleanup); anything else is a loss.
  std::string why =
      rc == MOSQ_ERR_SUCCESS ? std::string("MQTT 客户端已关闭") : ClientError(rc, err);
  {
    std::lock_guard lk(c->startMu_);
    if (!c->startDone_) {
      c->startDone_ = true;
      c->startErr_ = c->ConnectError(why);
      c->startCv_.notify_all();
    }
  }
  const bool was = c->connected_.exchange(false);
  c->FailPending(why);
  c->WakeQueueWaiters();
  if (was && rc != MOSQ_ERR_SUCCESS && !c->closed_.load()) {
    c->events_.Post([c, why] { c->HandleLost(why); });
  }
}

// Only Publish goes through the client: every report frees a place in its
// queue.
void MQTTClient::OnPublish(mosquitto*, void* self, int) {
  Self(self)->Release();
}

void MQTTClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  MQTTClient* c = Self(self);
  const bool refused = count < 1 || granted[0] == 0x80;
  std::lock_guard lk(c->pendingMu_);
  auto it = c->pending_.find(mid);
  if (it == c->pending_.end()) {
    // The request is still being written by its thread, which settles it.
    c->earlyAcks_[mid] = refused;
    return;
  }
  auto& p = *it->second;
  p.done = true;
  if (refused) p.err = Error(fmt::format("MQTT 订阅被服务器拒绝: {}", p.what));
  c->pending_.erase(it);
  c->pendingCv_.notify_all();
}

void MQTTClient::OnUnsubscribe(mosquitto*, void* self, int mid) {
  MQTTClient* c = Self(self);
  std::lock_guard lk(c->pendingMu_);
  auto it = c->pending_.find(mid);
  if (it == c->pending_.end()) {
    c->earlyAcks_[mid] = false;
    return;
  }
  it->second->done = true;
  c->pending_.erase(it);
  c->pendingCv_.notify_all();
}

void MQTTClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  MQTTClient* c = Self(self);
  if (!msg || !msg->topic) return;
  std::string topic = msg->topic;
  std::vector<std::shared_ptr<const Route>> matched;
  std::shared_ptr<WorkerPool> pool;
  {
    std::shared_lock lk(c->routesMu_);
    for (auto& r : c->routes_) {
      bool match = false;
      if (mosquitto_topic_matches_sub(r->filter.c_str(), topic.c_str(), &match) ==
              MOSQ_ERR_SUCCESS &&
          match) {
        matched.push_back(r);
      }
    }
    pool = c->deliveries_;
  }
  if (matched.empty() || !pool) return;
  auto payload = std::make_shared<const std::string>(static_cast<const char*>(msg->payload),
                                                     static_cast<std::size_t>(msg->payloadlen));
  for (auto& r : matched) {
    pool->Post([r, topic, payload] {
      try {
        r->handler(topic, splitN(topic, '/', r->splitN), *payload);
      } catch (...) {
        log::Errorf("MQTT 消息处理错误: {}, topic: {}", ErrorFromCurrentException().message(),
                    topic);
      }
    });
  }
}

// ---- connection handlers (events_ thread)

void MQTTClient::HandleConnected() {
  if (closed_.load()) return;
  log::Infof("MQTT 已连接");
  std::vector<std::shared_ptr<mq::Callback>> cbs;
  {
    std::shared_lock lk(lock_);
    cbs = callbacks_;
  }
  for (auto& cb : cbs) {
    Status st;
    try {
      st = cb->Connect(*this);
    } catch (...) {
      st = ErrorFromCurrentException();
    }
    if (!st.ok()) log::Fatalf("connect callback err, {}", st.error().message());
  }
  std::lock_guard lk(startMu_);
  firstHandled_ = true;
  startCv_.notify_all();
}

void MQTTClient::HandleLost(const std::string& why) {
  if (closed_.load()) return;
  log::Errorf("MQTT Lost错误: {}", why);
  std::vector<std::shared_ptr<mq::Callback>> cbs;
  {
    std::shared_lock lk(lock_);
    cbs = callbacks_;
  }
  for (auto& cb : cbs) {
    Status st;
    try {
      st = cb->Lost(*this);
    } catch (...) {
      st = ErrorFromCurrentException();
    }
    if (!st.ok()) log::Fatalf("lost callback err, {}", st.error().message());
  }
}

// ---- send-queue bound

Status MQTTClient::Reserve() {
  if (queued_.fetch_add(1) < kMaxQueued) return OkStatus();
  queued_.fetch_sub(1);
  queueWaiters_.fetch_add(1);
  std::unique_lock lk(queueMu_);
  bool room = queueCv_.wait_for(lk, kQueueTimeout,
                                [&] { return !connected_.load() || queued_.load() < kMaxQueued; });
  queueWaiters_.fetch_sub(1);
  if (!connected_.load()) return NotConnected();
  if (!room) {
    return Error(fmt::format("MQTT 发送队列已满: {}秒内未能交给连接", kQueueTimeout.count()));
  }
  queued_.fetch_add(1);
  return OkStatus();
}

void MQTTClient::Release() {
  // A report of the previous connection may come after the count was reset.
  long n = queued_.load();
  while (n > 0 && !queued_.compare_exchange_weak(n, n - 1)) {
  }
  if (queueWaiters_.load() > 0) WakeQueueWaiters();
}

void MQTTClient::WakeQueueWaiters() {
  std::lock_guard lk(queueMu_);
  queueCv_.notify_all();
}

// ---- MQ operations

Status MQTTClient::Publish(const Context&, const TopicParts& topic, std::string_view payload) {
  if (!connected_.load()) return NotConnected();
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  std::string t = JoinParts(topic, "/");
  HJ_RETURN_IF_ERROR(Reserve());
  int rc = mosquitto_publish(m_, nullptr, t.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false);
  if (rc == MOSQ_ERR_SUCCESS) return OkStatus();
  int err = errno;
  Release();
  return Error(ClientError(rc, err));
}

Status MQTTClient::Send(const TopicParts& topic, std::string_view payload, std::uint64_t token) {
  if (!pub_) return NotConnected();
  thread_local std::string t;
  t.clear();
  for (std::size_t i = 0; i < topic.size(); ++i) {
    if (i) t.push_back('/');
    t.append(topic[i]);
  }
  return pub_->Send(t, payload, token);
}

void MQTTClient::Flush() {
  if (pub_) pub_->Flush();
}

void MQTTClient::WakeNet() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void MQTTClient::NetLoop() {
  pthread_setname_np(pthread_self(), "mqtt");
  while (!closed_.load()) {
    try {
      int fd = mosquitto_socket(m_);
      if (fd < 0) {
        // Lost: wait 1 s, growing by 1 s per failed attempt up to
        // kReconnectDelayMax, then connect again.
        unsigned n = reconnects_.fetch_add(1);
        unsigned delay = std::min(kReconnectDelay * (n + 1), kReconnectDelayMax);
        pollfd w{wakeFd_, POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(delay * 1000));
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
        if (closed_.load()) break;
        mosquitto_reconnect_async(m_);
        continue;
      }
      pollfd p[2] = {{fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
      ::poll(p, 2, 1000);
      if (p[1].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
      }
      if (closed_.load()) break;
      if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(m_, 1);
      if (mosquitto_socket(m_) >= 0 && ((p[0].revents & POLLOUT) || mosquitto_want_write(m_)))
        mosquitto_loop_write(m_, 1);
      if (mosquitto_socket(m_) >= 0) mosquitto_loop_misc(m_);
    } catch (...) {
      // Callbacks guard themselves; this keeps the connection's thread alive.
      log::Errorf("MQTT 网络线程异常: {}", ErrorFromCurrentException().message());
    }
  }
}

std::shared_ptr<WorkerPool> MQTTClient::Deliveries() {
  std::unique_lock lk(routesMu_);
  if (!deliveries_ && !closed_.load()) {
    deliveries_ = std::make_shared<WorkerPool>(kHandlerThreads, kMaxPendingDeliveries);
    deliveries_->Start();
  }
  return deliveries_;
}

Status MQTTClient::Consume(const Context&, const TopicParts& topic, int splitN, Handler handler) {
  if (!handler) return Error("MQTT 订阅缺少消息处理函数");
  if (!connected_.load()) return NotConnected();
  std::string filter = JoinParts(topic, "/");
  auto route = std::make_shared<const Route>(Route{filter, splitN, std::move(handler)});
  if (!Deliveries()) return NotConnected();
  {
    // A second subscription to the same filter replaces the handler.
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
    routes_.push_back(route);
  }
  Status st =
      Request(filter, [&](int* mid) { return mosquitto_subscribe(m_, mid, filter.c_str(), 0); });
  if (!st.ok()) {
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const auto& r) { return r == route; });
  }
  return st;
}

Status MQTTClient::UnSubscription(const Context&, const TopicParts& topic) {
  std::string filter = JoinParts(topic, "/");
  {
    // Messages still in flight for the filter are not delivered any more.
    std::unique_lock lk(routesMu_);
    std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  }
  return Request(filter, [&](int* mid) { return mosquitto_unsubscribe(m_, mid, filter.c_str()); });
}

Status MQTTClient::Request(const std::string& what, const std::function<int(int*)>& send) {
  if (!connected_.load()) return NotConnected();
  auto p = std::make_shared<Pending>();
  p->what = what;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(pendingMu_);
    gen = pendingGen_;
  }
  // Not held across the send: the request is written by this thread, and the
  // network thread, holding the client's own locks, may meanwhile be
  // reporting an acknowledgement. One that comes before the id is recorded
  // waits in earlyAcks_.
  int mid = 0;
  int rc = send(&mid);
  int err = errno;
  std::unique_lock lk(pendingMu_);
  if (rc != MOSQ_ERR_SUCCESS) return Error(ClientError(rc, err));
  if (auto e = earlyAcks_.find(mid); e != earlyAcks_.end()) {
    const bool refused = e->second;
    earlyAcks_.erase(e);
    if (refused) return Error(fmt::format("MQTT 订阅被服务器拒绝: {}", what));
    return OkStatus();
  }
  // The connection ended meanwhile and its requests were failed.
  if (gen != pendingGen_) return NotConnected();
  pending_[mid] = p;
  pendingCv_.wait(lk, [&] { return p->done; });
  if (p->err) return *p->err;
  return OkStatus();
}

void MQTTClient::FailPending(const std::string& why) {
  std::lock_guard lk(pendingMu_);
  for (auto& [mid, p] : pending_) {
    p->done = true;
    p->err = Error(why);
  }
  pending_.clear();
  earlyAcks_.clear();
  ++pendingGen_;
  pendingCv_.notify_all();
}

}  // namespace

Result<MQTTOptions> ResolveMQTTOptions(const MQTTConfig& cfg) {
  MQTTOptions o;
  if (cfg.Host.empty()) return Error("MQTT配置错误: host 不能为空");
  if (cfg.Port < 1 || cfg.Port > 65535) {
    return Error(fmt::format("MQTT配置错误: port {} 无效, 应在 1 到 65535 之间", cfg.Port));
  }
  o.host = cfg.Host;
  o.port = static_cast<int>(cfg.Port);
  o.username = cfg.Username;
  o.password = cfg.Password;
  if (cfg.KeepAlive != 0) {
    if (cfg.KeepAlive < 5 || cfg.KeepAlive > 65535) {
      return Error(
          fmt::format("MQTT配置错误: keepAlive {} 无效, 应在 5 到 65535 秒之间", cfg.KeepAlive));
    }
    o.keepAlive = static_cast<int>(cfg.KeepAlive);
  }
  if (cfg.ConnectTimeout != 0) {
    if (cfg.ConnectTimeout > 3600) {
      return Error(fmt::format("MQTT配置错误: connectTimeout {} 无效, 应在 1 到 3600 秒之间",
                               cfg.ConnectTimeout));
    }
    o.connectTimeout = std::chrono::seconds(cfg.ConnectTimeout);
  }
  if (cfg.QoS != 0 && cfg.QoS != 1) {
    return Error(fmt::format("MQTT配置错误: qos {} 不支持, 只支持 0 或 1", cfg.QoS));
  }
  o.qos = static_cast<int>(cfg.QoS);
  switch (cfg.ProtocolVersion) {
    case 0:
    case 4:
      o.protocolVersion = 4;
      break;
    case 3:
      o.protocolVersion = 3;
      break;
    default:
      return Error(fmt::format(
          "MQTT配置错误: protocolVersion {} 不支持, 只支持 4 (MQTT 3.1.1) 或 3 (MQTT 3.1)",
          cfg.ProtocolVersion));
  }
  return o;
}

Result<Created> NewMQTTClient(const MQTTConfig& cfg) {
  HJ_ASSIGN_OR_RETURN(MQTTOptions opts, ResolveMQTTOptions(cfg));
  auto c = std::make_shared<MQTTClient>(std::move(opts));
  // On failure the client is closed (network thread stopped, no retry) and
  // destroyed here.
  HJ_RETURN_IF_ERROR(c->Start());
  return Created{c, [c] { c->Close(); }};
}

}  // namespace hj::mq
