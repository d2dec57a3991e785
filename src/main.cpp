// Program entry of the HJ 212 station driver.
#include <memory>

#include "runtime/config/config.h"
#include "runtime/lifecycle/hangup.h"
#include "runtime/lifecycle/runtime.h"
#include "runtime/log/logger.h"
#include "station/keys/key_store.h"
#include "station/server/driver.h"
#include "station/server/limits.h"

namespace {
constexpr const char* VERSION = "v4.0.13";
}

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
  auto app = hj::lifecycle::NewApp();
  app->Start(std::make_shared<hj::station::TcpServerDriver>());
}
