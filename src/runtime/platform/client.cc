// Connection and health supervision of the platform link.
#include "runtime/platform/client.h"

#include <algorithm>
#include <climits>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "runtime/config/config.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"
#include "runtime/platform/client_impl.h"
#include "runtime/platform/grpc_util.h"

namespace hj::platform {

namespace {
// healthCheck gives up the link when fewer streams than this are counted; a higher count is
// accepted.
constexpr std::int32_t kStreams = 7;
// A pool worker that finds no work for this long ends its thread, so threads added for a burst of
// handlers do not stay around.
constexpr auto kIdleThread = std::chrono::seconds(10);
}  // namespace

// ---------------------------------------------------------------- Connection

Connection::Connection(std::string target, std::shared_ptr<grpc::Channel> channel,
                       std::int64_t maxMessage)
    : target_(std::move(target)),
      maxMessage_(maxMessage),
      channel_(std::move(channel)),
      stub_(::driver::DriverService::NewStub(channel_)) {}

// The closed_ test and the insert share one lock hold, so Close either finds the call and cancels
// it or the call is refused here. The caller gets its own reference to the stub, which therefore
// outlives the reset in Close. Every successful Enter needs a Leave; a refused one registers
// nothing.
Result<std::shared_ptr<Stub>> Connection::Enter(grpc::ClientContext* cc) {
  std::lock_guard lk(mu_);
  if (closed_) return ClosingError();
  calls_.insert(cc);
  return stub_;
}

// Must run before the ClientContext is destroyed, on failed calls too, or Close would call
// TryCancel on a dangling pointer.
void Connection::Leave(grpc::ClientContext* cc) {
  std::lock_guard lk(mu_);
  calls_.erase(cc);
}

void Connection::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // TryCancel is safe while another thread is blocked on the call; the
  // context stays alive until its owner has called Leave, which needs mu_.
  for (auto* cc : calls_) cc->TryCancel();
  // Drops only this object's references: calls that obtained the stub from Enter, or a WaitReady
  // holding the channel, keep theirs until they finish.
  stub_.reset();
  channel_.reset();
}

bool Connection::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Status Connection::WaitReady() {
  std::shared_ptr<grpc::Channel> ch;
  {
    // The channel is copied out so that the wait below runs without mu_; Close, Enter and Leave
    // would otherwise block behind it.
    std::lock_guard lk(mu_);
    if (closed_) return ClosingError();
    ch = channel_;
  }
  // A stream is opened only on a ready connection, and fails at once when
  // the connection cannot be made; a connection still being made is waited
  // for, in short steps so that closing ends the wait.
  for (;;) {
    // Passing true makes an idle channel start connecting; without it a lazily created channel
    // could stay idle and the loop would not end.
    auto state = ch->GetState(true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        return OkStatus();
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return StatusError(grpc::StatusCode::UNAVAILABLE,
                           "connection error: cannot connect to " + target_);
      case GRPC_CHANNEL_SHUTDOWN:
        return ClosingError();
      default:
        break;
    }
    if (Closed()) return ClosingError();
    ch->WaitForStateChange(state,
                           std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  }
}

Error ClosingError() {
  return StatusError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

// A cancellation caused by our own Close is reported as the closing error; CANCELLED on a
// connection still open is passed on as received.
Error CallError(const grpc::Status& s, const Connection& conn) {
  if (s.error_code() == grpc::StatusCode::CANCELLED && conn.Closed()) return ClosingError();
  return StatusError(s);
}

// --------------------------------------------------------------- HandlerPool

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable doneCv;
  std::deque<std::function<void()>> q;
  int waiting = 0;   // threads blocked waiting for work
  int starting = 0;  // threads started that have not yet looked at the queue
  int threads = 0;
  bool draining = false;
};

HandlerPool::HandlerPool() : st_(std::make_shared<State>()) {}

void HandlerPool::Post(std::function<void()> fn) {
  std::unique_lock lk(st_->mu);
  // The queue length is compared with the threads about to take work. With one idle worker, the
  // first post gives 1 > 1, false, and wakes it; a second post before it has run gives 2 > 1 and
  // starts a thread. A woken worker counts as waiting until it holds the lock again, just as its
  // handler still counts as queued.
  st_->q.push_back(std::move(fn));
  // Every queued handler needs a thread of its own: wake an idle one when
  // there are enough, start one otherwise.
  if (st_->q.size() > static_cast<size_t>(st_->waiting + st_->starting)) {
    // Counted before the lock is released, so that a concurrent Post sees the coming thread and
    // Drain does not take the pool for empty.
    ++st_->starting;
    ++st_->threads;
    lk.unlock();
    try {
      std::thread(&HandlerPool::Worker, st_).detach();
    } catch (...) {
      // No thread to be had: the handler stays queued for the next free one.
      log::Default().Errorf("{}", ErrorFromCurrentException().message());
      // The lock was given up before the thread start, so it is taken again to undo both counts; a
      // leftover count in threads would keep Drain from ever succeeding.
      lk.lock();
      --st_->starting;
      --st_->threads;
      st_->doneCv.notify_all();
    }
  } else {
    st_->cv.notify_one();
  }
}

void HandlerPool::Worker(std::shared_ptr<State> st) {
  std::unique_lock lk(st->mu);
  --st->starting;
  for (;;) {
    // The queue is looked at before draining, so handlers already queued still run during a drain.
    if (!st->q.empty()) {
      auto fn = std::move(st->q.front());
      st->q.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
        log::Default().Errorf("{}", ErrorFromCurrentException().message());
      }
      fn = nullptr;  // the closure's captures go before the lock is taken again
      lk.lock();
      continue;
    }
    if (st->draining) break;
    ++st->waiting;
    // False only when the idle time ran out with the queue empty and no drain requested; the
    // worker then retires.
    bool got = st->cv.wait_for(lk, kIdleThread, [&] { return !st->q.empty() || st->draining; });
    --st->waiting;
    if (!got) break;
  }
  --st->threads;
  st->doneCv.notify_all();
}

// True when all workers have ended and the queue is empty within the timeout; on false, handlers
// may still be running. The draining flag is not cleared again, so from here on workers exit as
// soon as they find the queue empty.
bool HandlerPool::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  st_->draining = true;
  st_->cv.notify_all();
  return st_->doneCv.wait_for(lk, timeout, [&] { return st_->threads == 0 && st_->q.empty(); });
}

// ------------------------------------------------------------------- helpers

Context WithGroupIfSet(const Context& ctx) {
  std::string g = config::GroupID();
  if (g.empty()) return ctx;
  return log::NewGroupContext(ctx, std::move(g));
}

// Returns a counted reference, so the connection stays valid for the caller even if connDriver
// replaces it meanwhile.
std::shared_ptr<Connection> Client::Impl::Current() const {
  std::lock_guard lk(connMu);
  return conn;
}

// Runs fn on a detached thread that keeps this Impl alive through self, which is why callers may
// capture a plain this. Only the pointer `what` is kept, so it must outlive the thread, as a
// string literal does.
void Client::Impl::Go(const char* what, std::function<void()> fn) {
  {
    std::lock_guard lk(taskMu);
    // Counted before the thread exists, so WaitStopped cannot see zero between the call and the
    // thread's first step.
    ++tasks;
  }
  std::thread([self = shared_from_this(), what, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log::Default().Errorf("{}: {}", what, ErrorFromCurrentException().message());
    }
    {
      std::lock_guard lk(self->taskMu);
      --self->tasks;
    }
    self->taskCv.notify_all();
  }).detach();
}

void Client::Impl::AddStream(int delta) {
  std::int32_t n = streamCount.fetch_add(delta) + delta;
  metrics::M().platformStreams.Set(n);
}

// --------------------------------------------------------------- supervision

void Client::Impl::start() {
  auto [sup, cancel] = Context().WithCancel();
  Context ctx = WithGroupIfSet(log::NewModuleContext(sup, "运行驱动"));
  {
    // The cancel function is stored before the supervisor starts, so Stop can end the loop from
    // its first round.
    std::lock_guard lk(cleanMu);
    clean = cancel;
    started = true;
  }
  Go("运行驱动", [this, ctx] {
    while (!ctx.Done()) {
      auto wait = config::Cfg().DriverGrpc.WaitTime;
      auto st = run(ctx);
      if (!st.ok()) log::WithContext(ctx).Errorf("{}", st.error().message());
      ctx.WaitFor(wait);
    }
  });
}

// One life of the link: dial, start the streams, then block in healthCheck until it gives up or
// ctx ends. The streams' context is cancelled before the connection is closed, and start then
// dials anew after WaitTime. Only a dial failure is returned as an error.
Status Client::Impl::run(const Context& ctx) {
  HJ_RETURN_IF_ERROR(connDriver(ctx));
  auto [linkCtx, cancelLink] = ctx.WithCancel();
  startSteam(linkCtx);
  healthCheck(linkCtx);
  metrics::M().platformLinkUp.Set(0);
  cancelLink();
  close(ctx);
  return OkStatus();
}

Status Client::Impl::connDriver(const Context& ctx) {
  // Also taken by close, so a dial and a close do not overlap. connMu is taken inside it, in both
  // places.
  std::lock_guard lk(lock);
  const auto& g = config::Cfg().DriverGrpc;
  auto [dctx, cancel] = ctx.WithTimeout(g.Timeout);
  log::WithContext(dctx).Infof("连接driver: 配置={}", DriverGrpcText(g));
  std::string target = fmt::format("{}:{}", g.Host, g.Port);
  // limit MiB in bytes; gRPC C++ takes an int.
  std::int64_t limit = g.Limit;
  // A limit of 4 gives 4194304. 2047 is the last value that fits an int after the shift; 2048
  // would be 2^31, so from there on INT_MAX is used.
  std::int64_t bytes = limit <= 0 ? 0 : (limit >= (std::int64_t{1} << 11) ? INT_MAX : limit << 20);
  std::shared_ptr<grpc::Channel> ch;
  try {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(static_cast<int>(bytes));
    args.SetMaxReceiveMessageSize(static_cast<int>(bytes));
    // Every dial gets a connection of its own rather than sharing one with
    // an earlier channel to the same target, so closing really renews it.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Plaintext; the channel connects lazily, in the background.
    ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  } catch (...) {
    cancel();
    return Error::Wrap("grpc.Dial error: %w", ErrorFromCurrentException());
  }
  cancel();
  if (!ch) return Error("grpc.Dial error: no channel");
  auto c = std::make_shared<Connection>(target, std::move(ch), bytes);
  std::lock_guard ck(connMu);
  conn = std::move(c);
  return OkStatus();
}

Result<::driver::HealthCheckResponse> Client::Impl::healthRequest(const Context& ctx) {
  const auto& cfg = config::Cfg();
  auto c = Current();
  if (!c) return ClosingError();
  auto [rctx, cancel] = ctx.WithTimeout(cfg.DriverGrpc.Health.RequestTime);
  grpc::ClientContext cc;
  ApplyDeadline(rctx, cc);
  // Cancelled before the RPC starts, so rctx does not end the call; closing the connection does,
  // through the registration made by Enter.
  cancel();
  auto stub = c->Enter(&cc);
  if (!stub.ok()) return stub.error();
  ::driver::HealthCheckRequest req;
  req.set_service(cfg.ServiceID);
  req.set_projectid(cfg.Project);
  req.set_driverid(cfg.Driver.ID);
  ::driver::HealthCheckResponse resp;
  grpc::Status s = stub.value()->HealthCheck(&cc, req, &resp);
  c->Leave(&cc);
  if (!s.ok()) return CallError(s, *c);
  return resp;
}

// Returns when the link should be renewed or ctx has ended; run treats both alike.
void Client::Impl::healthCheck(const Context& ctx) {
  const auto& g = config::Cfg().DriverGrpc;
  log::WithContext(ctx).Infof("健康检查: 启动");
  // The streams get this long to open before they are first counted. With a WaitTime of 5 s and
  // Retry 3 that is 15 s.
  auto next = Clock::now() + g.WaitTime * g.Health.Retry;
  while (!ctx.Done()) {
    auto wait = g.WaitTime;
    Context lctx = WithGroupIfSet(log::NewModuleContext(ctx, "健康检查"));
    auto lg = log::WithContext(lctx);
    lg.Debugf("健康检查: 开始");
    // Retry counts the repeats after the first try: 3 gives four attempts, 0 or a negative value
    // gives one.
    const std::int64_t attempts = std::max<std::int64_t>(g.Health.Retry, 0) + 1;
    bool failed = false;
    for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
      auto r = healthRequest(ctx);
      if (!r.ok()) {
        log::WithContext(log::NewErrorContext(lctx, r.error()))
            .Errorf("健康检查: 健康检查第 {} 次错误", attempt);
        ctx.WaitFor(wait);
        if (attempt == attempts) failed = true;
        // When ctx ends during the retries the loop is left early, without blaming the link unless
        // this was the last attempt.
        if (ctx.Done()) break;
        continue;
      }
      const auto& resp = r.value();
      if (resp.status() == ::driver::HealthCheckResponse::SERVING) {
        lg.Debugf("健康检查: 正常");
        // Errors listed in a SERVING answer are only logged; the link stays up.
        for (const auto& e : resp.errors()) {
          // proto3 enums are open, so a code this build has no name for is printed as its number.
          std::string code = ::driver::Error::ErrorCode_IsValid(e.code())
                                 ? ::driver::Error::ErrorCode_Name(e.code())
                                 : std::to_string(static_cast<int>(e.code()));
          lg.Errorf("健康检查: code={},错误={}", code, e.message());
        }
      } else if (resp.status() == ::driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        lg.Errorf("健康检查: 服务端未找到本驱动服务");
        // Ends the link at once: only failed requests are retried, not this answer.
        failed = true;
      }
      break;
    }
    if (failed) return;
    if (ctx.Done()) break;
    metrics::M().platformLinkUp.Set(1);
    if (Clock::now() > next) {
      next = Clock::now() + wait * g.Health.Retry;
      std::int32_t n = streamCount.load();
      lg.Debugf("健康检查: 找到流数量={}", n);
      if (n < kStreams) {
        lg.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreams, n);
        return;
      }
    }
    ctx.WaitFor(wait);
  }
  log::WithContext(ctx).Infof("健康检查: 停止");
}

void Client::Impl::close(const Context& ctx) {
  (void)ctx;  // closing a gRPC C++ connection cannot fail, so nothing is logged
  std::lock_guard lk(lock);
  // The closed connection stays in conn, so later calls get the closing error from Enter until the
  // next dial replaces it.
  if (auto c = Current()) c->Close();
}

void Client::Impl::Stop() {
  Context ctx = WithGroupIfSet(log::NewModuleContext(Context(), "运行驱动"));
  log::WithContext(ctx).Infof("停止驱动管理连接");
  CancelFunc c;
  {
    std::lock_guard lk(cleanMu);
    c = clean;
  }
  // Cancelling first keeps the supervisor from starting another round; closing then breaks calls
  // still blocked on the connection. Stop does not wait for the threads, WaitStopped does.
  if (c) c();
  close(ctx);
  metrics::M().platformLinkUp.Set(0);
}

// -------------------------------------------------------------------- Client

Client::Client(App& app, std::shared_ptr<Driver> driver, std::shared_ptr<app::TableIndex> index)
    : impl_(std::make_shared<Impl>(app, std::move(driver), std::move(index))) {}

// Cancels and closes but does not wait: threads started by Go hold their own reference to Impl,
// which is freed when the last one is gone.
Client::~Client() {
  bool started;
  {
    std::lock_guard lk(impl_->cleanMu);
    started = impl_->started;
  }
  if (started) {
    CancelFunc c;
    {
      std::lock_guard lk(impl_->cleanMu);
      c = impl_->clean;
    }
    if (c) c();
    impl_->close(Context());
  }
}

Client& Client::Start() {
  // Reset before the supervisor runs, since a later reset would wipe out streams already counted.
  impl_->streamCount.store(0);
  metrics::M().platformStreams.Set(0);
  impl_->start();
  return *this;
}

void Client::Stop() {
  impl_->Stop();
}

// Meant to follow Stop, as the supervisor otherwise remains a running task until the timeout.
bool Client::WaitStopped(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lk(impl_->taskMu);
    if (!impl_->taskCv.wait_until(lk, until, [&] { return impl_->tasks == 0; })) return false;
  }
  // Both waits share one timeout: if the tasks take 3 s of 5 s, the pool gets 2 s. A remainder
  // below zero is raised to 0, so Drain still checks once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return impl_->pool.Drain(std::max(left, std::chrono::milliseconds(0)));
}

std::int32_t Client::StreamCount() const {
  return impl_->streamCount.load();
}

}  // namespace hj::platform
