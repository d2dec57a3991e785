// Program entry of the HJ 212 station driver.
#include <chrono>
#include <memory>

#include "runtime/config/config.h"
#include "runtime/lifecycle/hangup.h"
#include "runtime/lifecycle/runtime.h"
#include "runtime/log/logger.h"
#include "station/console/console.h"
#include "station/keys/key_store.h"
#include "station/server/driver.h"
#include "station/server/limits.h"

namespace {
constexpr const char* VERSION = "v4.0.13";

hj::station::StationOptions StationOptionsFromConfig() {
  const auto& c = hj::config::Cfg().Station;
  hj::station::StationOptions o;
  o.reply = c.Reply;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(c.DedupWindow);
  if (window.count() > 0 && c.DedupPerStation > 0) {
    hj::station::FrameDedup::Limits limits;
    limits.window = window;
    limits.perStation = static_cast<std::size_t>(c.DedupPerStation);
    o.dedup = std::make_shared<hj::station::FrameDedup>(limits);
  }
  return o;
}
}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // runtime can wait for the termination signals.
  hj::lifecycle::BlockTerminationSignals();
  hj::lifecycle::BlockHangupSignal();
  hj::config::LoadOrExit(argc, argv);
  hj::log::Logger().Infoln("版本: ", VERSION);
  hj::station::LoadStationKeysOrExit(hj::config::Cfg().Station.KeyFile);
  hj::lifecycle::OnHangup(hj::station::ReloadStationKeys);
  {
    const auto& st = hj::config::Cfg().Station;
    using std::chrono::ceil;
    using std::chrono::milliseconds;
    hj::station::SetConnectionLimits({.frameTimeout = ceil<milliseconds>(st.FrameTimeout),
                                      .idleTimeout = ceil<milliseconds>(st.IdleTimeout),
                                      .bufferBudget = st.BufferBudget});
  }
  if (hj::config::LookupBool("pprof").value_or(false)) hj::lifecycle::StartProfilingPort();
  auto driver = std::make_shared<hj::station::TcpServerDriver>(StationOptionsFromConfig());
  hj::station::console::Install({.registry = [weak = std::weak_ptr(driver)]()
                                     -> std::shared_ptr<const hj::station::DeviceMgr> {
                                   auto d = weak.lock();
                                   auto server = d ? d->CurrentServer() : nullptr;
                                   return server ? server->Registry() : nullptr;
                                 },
                                 .commands = false,
                                 .version = VERSION});
  auto app = hj::lifecycle::NewApp();
  app->Start(driver);
}
