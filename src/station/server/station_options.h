// What a station server does beyond publishing points: answering stations
// that ask for an answer, and publishing retransmitted frames once.
#pragma once

#include <memory>

#include "station/server/station_writer.h"
#include "station/session/frame_dedup.h"
#include "station/session/session_registry.h"

namespace hj::station {

struct StationOptions {
  bool reply = false;                 // answer frames with Flag bit 0 (CN 9014 / 9013)
  std::shared_ptr<FrameDedup> dedup;  // null: every stored frame is published
  // The station sessions (de-duplication through `dedup`, commands); null:
  // the server makes its own from `dedup`, without commands.
  std::shared_ptr<SessionRegistry> sessions;
  WriterLimits writer;  // each connection's write queue (with `reply`)
};

}  // namespace hj::station
