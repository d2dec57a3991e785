// What a station server does beyond publishing points: answering stations
// that ask for an answer, and publishing retransmitted frames once.
#pragma once

#include <memory>

#include "station/server/frame_dedup.h"
#include "station/server/station_writer.h"

namespace hj::station {

struct StationOptions {
  bool reply = false;                 // answer frames with Flag bit 0 (CN 9014 / 9013)
  std::shared_ptr<FrameDedup> dedup;  // null: every stored frame is published
  WriterLimits writer;                // each connection's write queue (with `reply`)
};

}  // namespace hj::station
