// What a station server does beyond publishing points: answering stations
// that ask for an answer, and publishing retransmitted frames once.
#pragma once

#include <memory>

#include "station/server/station_writer.h"
#include "station/session/clock_sync.h"
#include "station/session/frame_dedup.h"
#include "station/session/refill.h"
#include "station/session/session_registry.h"

namespace hj::station {

struct StationOptions {
  bool reply = false;                 // answer frames with Flag bit 0 (CN 9014 / 9013)
  std::shared_ptr<FrameDedup> dedup;  // null: every stored frame is published
  // The station sessions (de-duplication through `dedup`, commands); null:
  // the server makes its own from `dedup`, without commands.
  std::shared_ptr<SessionRegistry> sessions;
  WriterLimits writer;  // each connection's write queue (with `reply`)
  // Clock sync (a station's CN 1013, the skew of its uploads); null: none.
  std::shared_ptr<ClockSync> clockSync;
  // Recovery of missed history (it observes the session registry; the
  // driver tells it the configured stations); null: off.
  std::shared_ptr<Refiller> refill;

  // Whether the driver sends requests of its own to stations: platform
  // commands, clock sets or history requests. Only then are the stations'
  // answers (CN 9011/9012/9013) matched to requests.
  bool SendsRequests() const {
    return sessions && (sessions->Commands().enabled || refill != nullptr ||
                        (clockSync && clockSync->Enabled()));
  }
  // Whether connections write anything to stations: answers or requests.
  bool WritesToStations() const { return reply || SendsRequests(); }
};

}  // namespace hj::station
