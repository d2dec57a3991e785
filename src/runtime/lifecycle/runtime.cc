#include "runtime/lifecycle/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "runtime/config/config.h"
#include "runtime/config/delivery_settings.h"
#include "runtime/diag/diag_server.h"
#include "runtime/lifecycle/readiness.h"
#include "runtime/log/logger.h"
#include "runtime/log/rotating_file.h"
#include "runtime/metrics/metrics.h"
#include "runtime/mq/mq.h"
#include "runtime/outbox/outbox.h"
#include "runtime/platform/client.h"
#include "runtime/platform/start_config.h"

namespace hj::lifecycle {

namespace {

// Ends the process abnormally: the message on standard error, status 2.
[[noreturn]] void Die(const std::string& msg) {
  log::Logger().Errorf("{}", msg);  // the plain line logger: stderr, date prefix
  log::FlushAndExit(2);
}

constexpr std::chrono::nanoseconds kMinWaitTime = std::chrono::milliseconds(100);

// Every station connection holds a descriptor, and the soft limit a shell or
// a service manager hands down (often 1024) would refuse stations long
// before the machine runs short: the soft limit is raised to the hard one.
void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("文件描述符上限: 读取失败, {}", std::strerror(errno));
    return;
  }
  const rlim_t before = lim.rlim_cur;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit for descriptors; its own
    // ceiling is fs.nr_open.
    target = 1048576;
    std::ifstream f("/proc/sys/fs/nr_open");
    unsigned long long v = 0;
    if (f >> v && v > 0) target = static_cast<rlim_t>(v);
  }
  auto text = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
  };
  if (before != RLIM_INFINITY && before < target) {
    lim.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      log::Warnf("文件描述符上限: soft={} hard={}, 提高到 {} 失败, {}", text(before),
                 text(lim.rlim_max), text(target), std::strerror(errno));
      return;
    }
  }
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  log::Infof("文件描述符上限: soft={} (启动时 {}), hard={}", text(now.rlim_cur), text(before),
             text(now.rlim_max));
}

// Keeps the broker gauge of the diagnostic pages in step with the connection.
class BrokerGauge : public mq::Callback {
 public:
  Status Connect(mq::MQ&) override {
    metrics::M().brokerConnected.Set(1);
    MaybeNotifyReady();
    return OkStatus();
  }
  Status Lost(mq::MQ&) override {
    metrics::M().brokerConnected.Set(0);
    return OkStatus();
  }
};

// Diagnostic servers live until the process ends.
std::mutex gDiagMu;
std::vector<std::unique_ptr<diag::Server>> gDiag;

void ServeDiagnostics(const std::string& host, const std::string& port, bool requireLink,
                      bool announce) {
  diag::SetConsoleToken(config::Cfg().Pprof.ConsoleToken);
  std::string addr = diag::JoinHostPort(host, port);
  if (announce) log::Infof("pprof启动: 地址={}", addr);
  int p = 0;
  if (!port.empty()) {
    char* end = nullptr;
    long v = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 65535) {
      log::Errorf("pprof启动: 地址={}. listen tcp: address {}: invalid port", addr, addr);
      return;
    }
    p = static_cast<int>(v);
  }
  auto s =
      std::make_unique<diag::Server>(diag::HealthOptions{requireLink, config::Cfg().MQ.Timeout});
  auto bound = s->Listen(host, p);
  if (!bound.ok()) {
    if (announce)
      log::Errorf("pprof启动: 地址={}. {}", addr, bound.error().message());
    else
      log::Errorf("{}", bound.error().message());
    return;
  }
  std::lock_guard lk(gDiagMu);
  gDiag.push_back(std::move(s));
}

bool Standalone() {
  return !config::Cfg().Standalone.StartConfig.empty();
}

// Reads the standalone start configuration and feeds it to the same path as a
// platform start request. Any failure ends the process with status 1: there
// is nobody to report it to.
void RunStandalone(app::Application& app, Driver& driver) {
  const std::string& path = config::Cfg().Standalone.StartConfig;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    log::Errorf("读取启动配置错误, open {}: 文件不存在或无法读取", path);
    log::FlushAndExit(1);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string raw = ss.str();
  Context ctx = Context().WithModule("启动驱动");
  auto applied = platform::ApplyStartConfig(ctx, raw, *app.Index());
  if (!applied.ok()) {
    log::WithContext(log::NewErrorContext(ctx, applied.error()))
        .Errorf("启动驱动: 读取启动配置失败, 文件={}", path);
    log::FlushAndExit(1);
  }
  Status st = driver.Start(applied.value(), app, raw);
  if (!st.ok()) {
    log::WithContext(log::NewErrorContext(applied.value(), st.error()))
        .Errorf("启动驱动: 启动失败, 文件={}", path);
    log::FlushAndExit(1);
  }
}

// The outbox of the data points, with its spool when outbox.dir is set; a
// spool folder that cannot be used ends the process with status 2.
std::shared_ptr<outbox::Outbox> OpenOutbox(const config::Outbox& c,
                                           const std::shared_ptr<mq::MQ>& mq) {
  outbox::Options o;
  o.maxMessages = c.MaxMessages;
  o.maxBytes = c.MaxBytes;
  o.syncInterval = c.SyncInterval;
  o.stallTimeout = config::Cfg().MQ.Timeout;
  std::unique_ptr<outbox::Spool> spool;
  std::vector<outbox::Record> replay;
  if (!c.Dir.empty()) {
    auto opened = outbox::Spool::Open(c.Dir, c.MaxDiskBytes, replay);
    if (!opened.ok()) Die(fmt::format("发送缓存目录不可用: {}", opened.error().message()));
    spool = std::move(opened).value();
  }
  auto box = std::make_shared<outbox::Outbox>(o, std::move(spool), std::move(replay));
  box->Start(mq);
  return box;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartProfilingPort() {
  ServeDiagnostics("", "10002", !Standalone(), false);
}

std::shared_ptr<Runtime> NewApp() {
  config::Config& c = config::Cfg();
  if (c.ServiceID.empty()) Die("服务id不能为空");
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) Die("驱动id或name不能为空");
  if (Status st = config::CheckDeliverySettings(c); !st.ok()) Die(st.error().message());
  c.Log.syslog.ProjectId = c.Project;
  c.Log.syslog.ServiceName = fmt::format("{}-{}-{}", c.Project, c.ServiceID, c.Driver.ID);
  // A log file that cannot be written would leave the driver running
  // without any log: refuse to start instead.
  if (c.Log.Output == "file" && !c.Log.OutputFile.empty()) {
    Status st = log::CheckLogFile(c.Log.OutputFile);
    if (!st.ok())
      Die(fmt::format("初始化日志文件错误, 文件={}, {}", c.Log.OutputFile, st.error().message()));
  }
  log::InitLogger(c.Log);
  if (log::IsLevelEnabled(log::DebugLevel)) log::Debugf("配置: {}", config::Dump(c));
  // The pause between link attempts; a zero or tiny one would spin the link
  // supervision (and its log) without a platform.
  if (c.DriverGrpc.WaitTime < kMinWaitTime) {
    log::Warnf("driverGrpc.waitTime={} 过短, 按 {} 使用",
               config::FormatDuration(c.DriverGrpc.WaitTime), config::FormatDuration(kMinWaitTime));
    c.DriverGrpc.WaitTime = kMinWaitTime;
  }
  RaiseFileLimit();

  auto created = mq::NewMQ(c.MQ);
  if (!created.ok()) Die(fmt::format("初始化消息队列错误,{}", created.error().message()));
  metrics::M().brokerConnected.Set(1);
  created.value().mq->Callback(std::make_shared<BrokerGauge>());

  auto app = std::make_shared<Runtime>(created.value().mq, created.value().cleanup,
                                       std::make_shared<app::TableIndex>());
  created.value().mq->SetSendTimeout(c.MQ.Timeout);
  app->SetOutbox(OpenOutbox(c.Outbox, created.value().mq));
  if (c.Pprof.Enable) {
    std::string host = c.Pprof.Host, port = c.Pprof.Port;
    bool requireLink = !Standalone();
    std::thread([host, port, requireLink] {
      try {
        ServeDiagnostics(host, port, requireLink, true);
      } catch (...) {
        log::Errorf("pprof启动: 地址={}. {}", diag::JoinHostPort(host, port),
                    ErrorFromCurrentException().message());
      }
    }).detach();
  }
  return app;
}

void Runtime::Start(std::shared_ptr<Driver> driver) {
  driver = WatchDriver(std::move(driver));
  // 1. The platform link first, so that a driver publishing at once finds it.
  std::shared_ptr<platform::Client> cli;
  if (Standalone()) {
    RunStandalone(*this, *driver);
  } else {
    cli = std::make_shared<platform::Client>(*this, driver, Index());
    SetPlatform(cli);
    cli->Start();
  }

  // 2. Wait for an interrupt or a termination request.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Stop listening: the signals are unblocked on this thread with their
  // default action, so a second one during a stop that hangs ends the process
  // at once (every other thread keeps them blocked, so it lands here).
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  NotifyStopping();

  // 3. Stop the driver with a fresh context; a failure does not change the exit
  // status. The station server hands what its stations already sent to the
  // outbox before it returns.
  Status st = driver->Stop(Context(), *this);
  if (!st.ok()) log::Warnf("驱动停止: {}", st.error().message());
  // 4. The outbox delivers for a while, then keeps the rest on disk or drops it.
  if (const auto& box = Outbox()) {
    auto r = box->Stop(config::Cfg().Outbox.DrainTimeout);
    if (r.left == 0)
      log::Infof("发送缓存: 停止前发送 {} 条消息, 全部已发送", r.delivered);
    else if (box->HasSpool())
      log::Warnf("发送缓存: 停止前发送 {} 条消息, {} 条未发送的消息留在磁盘上, 下次启动时发送",
                 r.delivered, r.left);
    else {
      metrics::M().outboxDropped.Inc(r.left);
      log::Errorf("发送缓存: 停止前发送 {} 条消息, {} 条未发送的消息被丢弃 (未设置 outbox.dir)",
                  r.delivered, r.left);
    }
  }
  // 5. The link, 6. the message queue.
  if (cli) cli->Stop();
  if (Cleanup()) Cleanup()();
  log::Debugf("关闭服务: 信号={}", sig == SIGINT ? "interrupt" : "terminated");
  log::FlushAndExit(0);
}

}  // namespace hj::lifecycle
