// Program entry of the HJ 212 station driver.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/json_writer.h"
#include "runtime/config/config.h"
#include "runtime/diag/diag_server.h"
#include "runtime/lifecycle/hangup.h"
#include "runtime/lifecycle/runtime.h"
#include "runtime/log/logger.h"
#include "station/console/console.h"
#include "station/keys/key_store.h"
#include "station/server/driver.h"
#include "station/server/io_runtime.h"
#include "station/server/limits.h"

namespace {
constexpr const char* VERSION = "v4.0.13";

// Builds the driver's collaborators in dependency order: the duplicate filter first, then the
// session registry that shares it, then clock sync and refill, which both work through the
// registry. Needs the configuration loaded, and ends the process with status 1 when refill cannot
// start.
hj::station::StationOptions StationOptionsFromConfig() {
  const auto& c = hj::config::Cfg().Station;
  hj::station::StationOptions o;
  o.reply = c.Reply;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(c.DedupWindow);
  // The cast above truncates, so a window under one millisecond counts as 0. With either setting
  // at zero or below, dedup stays null, and the sessions receive that same null pointer.
  if (window.count() > 0 && c.DedupPerStation > 0) {
    hj::station::FrameDedup::Limits limits;
    limits.window = window;
    limits.perStation = static_cast<std::size_t>(c.DedupPerStation);
    o.dedup = std::make_shared<hj::station::FrameDedup>(limits);
  }
  hj::station::SessionRegistry::Options so;
  // The same filter object, not a second one, so the sessions and the driver options share its
  // state.
  so.dedup = o.dedup;
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  so.commands.enabled = c.Commands;
  // Rounded up, so that a short but non-zero timeout such as 0.4 ms becomes 1 ms instead of 0.
  so.commands.answerTimeout = ceil<milliseconds>(c.CommandTimeout);
  so.commands.retries = static_cast<int>(c.CommandRetries);
  so.commands.execTimeout = ceil<milliseconds>(c.CommandExecTimeout);
  so.commands.encrypt = c.EncryptCommands;
  o.sessions =
      std::make_shared<hj::station::SessionRegistry>(so, hj::station::IoContext().get_executor());
  o.clockSync = std::make_shared<hj::station::ClockSync>(
      hj::station::ClockSyncSettings{.enabled = c.TimeSync,
                                     .maxSkew = ceil<milliseconds>(c.MaxClockSkew),
                                     .interval = ceil<milliseconds>(c.TimeSyncInterval)},
      o.sessions);
  // Uploads are watched only when a skew sets the clock.
  if (c.TimeSync && c.MaxClockSkew.count() > 0) o.clockSync->Start();
  // Zero or a negative delay turns refill off and leaves the pointer null.
  if (c.RefillAfter.count() > 0) {
    // The station's own state directory wins, with the outbox directory as fallback. If both are
    // empty the state file path is empty too, rather than a file in the root directory.
    const std::string& dir = c.StateDir.empty() ? hj::config::Cfg().Outbox.Dir : c.StateDir;
    o.refill = std::make_shared<hj::station::Refiller>(
        hj::station::RefillSettings{
            .after = ceil<milliseconds>(c.RefillAfter),
            .maxWindow = ceil<milliseconds>(c.RefillMaxWindow),
            .concurrency = static_cast<int>(c.RefillConcurrency),
            .stateFile = dir.empty() ? std::string() : dir + "/station-data-times"},
        o.sessions);
    auto started = o.refill->Start();
    if (!started.ok()) {
      hj::log::Logger().Errorf("启动数据补采失败: {}", started.error().message());
      std::fflush(nullptr);
      std::exit(1);
    }
    // A successful start can still carry a message; it is logged as a warning and startup goes on.
    if (!started->empty()) hj::log::Default().Warnf("{}", *started);
  }
  return o;
}
// POST /stations/{mn}/commands of the diagnostic server, bounded like a
// platform request by driverGrpc.timeout.
void ServeStationCommands(const std::shared_ptr<hj::station::TcpServerDriver>& driver) {
  const std::string& token = hj::config::Cfg().Pprof.CommandToken;
  // Without a token the endpoint is not registered at all.
  if (token.empty()) return;
  // The handler holds only a weak reference, so it does not extend the driver's life; a request
  // arriving after the driver is gone gets 503 with an empty body.
  std::weak_ptr<hj::station::TcpServerDriver> weak = driver;
  hj::diag::SetCommandEndpoint(token, [weak](const std::string& mn, const std::string& body) {
    auto d = weak.lock();
    if (!d) return std::pair<int, std::string>(503, "");
    auto [ctx, cancel] =
        hj::Context().WithModule("执行指令").WithTimeout(hj::config::Cfg().DriverGrpc.Timeout);
    auto r = d->RunOnStation(ctx, mn, body);
    cancel();
    std::string out;
    hj::json::Writer w(out);
    w.BeginObject();
    if (r.ok())
      w.Key("code").Int(200).Key("error").String("").Key("result").Raw(*r);
    else
      w.Key("code").Int(400).Key("error").String(r.error().message()).Key("result").Null();
    w.EndObject();
    return std::pair<int, std::string>(r.ok() ? 200 : 400, out);
  });
}
}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // runtime can wait for the termination signals.
  hj::lifecycle::BlockTerminationSignals();
  // Blocked this early for the same reason; the default action of SIGHUP would end the process.
  hj::lifecycle::BlockHangupSignal();
  // Stations connect and leave in bursts, and the threads' heaps grew and
  // shrank with them: a system call each way and the new pages faulted in
  // again. Keeping some room at the top of each heap ends that churn.
  mallopt(M_TOP_PAD, 4 << 20);
  // A heap gives memory back only once more than 32 MiB is free at its top. Setting these options
  // also stops glibc from adjusting its mmap threshold by itself.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Has to precede everything below that reads Cfg().
  hj::config::LoadOrExit(argc, argv);
  hj::log::Logger().Infoln("版本: ", VERSION);
  // Bad settings end the process with status 2 before keys are loaded or the driver is built.
  if (auto st = hj::station::CheckStationSettings(hj::config::Cfg().Station); !st.ok()) {
    hj::log::Logger().Errorf("{}", st.error().message());  // the plain line logger
    hj::log::FlushAndExit(2);
  }
  hj::station::LoadStationKeysOrExit(hj::config::Cfg().Station.KeyFile);
  // Registered after the first load, so a hangup reloads keys that have already been read once.
  hj::lifecycle::OnHangup(hj::station::ReloadStationKeys);
  {
    const auto& st = hj::config::Cfg().Station;
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    hj::station::SetConnectionLimits({.frameTimeout = ceil<milliseconds>(st.FrameTimeout),
                                      .idleTimeout = ceil<milliseconds>(st.IdleTimeout),
                                      .bufferBudget = st.BufferBudget});
    hj::station::SetReadTick(ceil<std::chrono::microseconds>(st.ReadTick));
    // Has to come before StationOptionsFromConfig, which takes the I/O context's executor: the
    // thread count can no longer change once those threads run. A refusal is only logged.
    if (!hj::station::SetIoThreads(static_cast<int>(st.IoThreads)))
      hj::log::Warnf("station.ioThreads={} 未生效: I/O 线程已启动", st.IoThreads);
  }
  // A missing pprof setting counts as false.
  if (hj::config::LookupBool("pprof").value_or(false)) hj::lifecycle::StartProfilingPort();
  auto driver = std::make_shared<hj::station::TcpServerDriver>(StationOptionsFromConfig());
  hj::station::console::Install(
      {.registry = [weak =
                        std::weak_ptr(driver)]() -> std::shared_ptr<const hj::station::DeviceMgr> {
         auto d = weak.lock();
         auto server = d ? d->CurrentServer() : nullptr;
         return server ? server->Registry() : nullptr;
       },
       // Command buttons: only where the command endpoint exists.
       .commands =
           hj::config::Cfg().Station.Commands && !hj::config::Cfg().Pprof.CommandToken.empty(),
       .version = VERSION});
  auto app = hj::lifecycle::NewApp();
  // Comes before Start, so the command handler is in place when the driver begins to run.
  ServeStationCommands(driver);
  app->Start(driver);
}
