// Station clocks: a station's time calibration request (CN 1013) is answered
// by setting its clock (CN 1012, SystemTime = now in the local zone), and a
// real-time upload (CN 2011) whose DataTime is further than `maxSkew` from
// its arrival sets the clock too, at most once per `interval` per station.
//
// Threads: OnTimeRequest and OnDataFrame run on I/O threads; one mutex
// guards the per-station state and is never held while a command is
// submitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "station/session/session_registry.h"

namespace hj::station {

struct ClockSyncSettings {
  bool enabled = false;                  // station.timeSync
  std::chrono::milliseconds maxSkew{0};  // 0: no correction on skew
  std::chrono::milliseconds interval{std::chrono::hours(1)};
};

class ClockSync : public std::enable_shared_from_this<ClockSync> {
 public:
  ClockSync(ClockSyncSettings settings, std::shared_ptr<SessionRegistry> sessions);
  ~ClockSync();

  // Starts observing data frames (needed only for the correction on skew).
  void Start();
  void Stop();

  bool Enabled() const { return settings_.enabled; }

  // The station `mn` asked for the time (CN 1013); its 9013 answer is
  // already queued. Sends it CN 1012.
  void OnTimeRequest(std::string_view mn);
  void OnDataFrame(const DataFrameInfo& f);

 private:
  void SetClock(const std::string& mn, std::string_view why);

  const ClockSyncSettings settings_;
  const std::shared_ptr<SessionRegistry> sessions_;
  SessionRegistry::ObserverId observer_ = 0;
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>>
      lastSetMs_;  // steady ms of the last 1012 on skew
};

}  // namespace hj::station
