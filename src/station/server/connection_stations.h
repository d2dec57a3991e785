// What one connection remembers of the stations (MNs) it carried, so that
// its frames skip the process-wide look-ups that would only find the same
// answer again. Owned by the connection and used on its thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/metrics/metrics.h"
#include "station/server/device_mgr.h"
#include "station/server/frame_journal.h"
#include "station/session/session_registry.h"

namespace hj::station {

struct ConnectionStations {
  static constexpr std::size_t kMaxMnsPerConnection = 16;

  // The MNs the console counts this connection for (at most
  // kMaxMnsPerConnection), taken off their figures when it closes.
  std::vector<std::string> mns;
  std::string lastMn;  // the MN of the last frame noted (among mns when they had room)

  // Where the last MN's figures, journal frames and session were found: a
  // connection normally carries one station, whose frames then go to them
  // directly instead of searching the process-wide tables by MN each time.
  metrics::Stations::Handle figures;
  FrameJournal::Handle journal;
  SessionRegistry::Handle session;

  // The registry's devices of `mn`: the last answer while the MN and the
  // registry are the same (its device lists never change).
  const DeviceList* Devices(const DeviceMgr& mgr, std::string_view mn) {
    if (devicesMgr_ != &mgr || mn != devicesMn_) {
      devices_ = mgr.GetDevices(mn);
      devicesMgr_ = &mgr;
      devicesMn_.assign(mn);
    }
    return devices_;
  }

  // Whether the connection is still the latest reporter of `mn` it became
  // at its last Report: nothing changed the reporters since.
  bool StillReporterOf(const DeviceMgr& mgr, std::string_view mn) const {
    return reportedMgr_ == &mgr && mn == reportedMn_ && mgr.ReportEpoch() == reportEpoch_;
  }
  // After a successful Report of `mn`, with the epoch read before it.
  void Reported(const DeviceMgr& mgr, std::string_view mn, std::uint64_t epochBefore) {
    reportedMgr_ = &mgr;
    reportedMn_.assign(mn);
    reportEpoch_ = epochBefore;
  }

 private:
  const DeviceMgr* devicesMgr_ = nullptr;
  std::string devicesMn_;
  const DeviceList* devices_ = nullptr;
  const DeviceMgr* reportedMgr_ = nullptr;
  std::string reportedMn_;
  std::uint64_t reportEpoch_ = 0;
};

}  // namespace hj::station
