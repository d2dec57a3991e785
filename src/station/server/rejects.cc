/*
 * Sorts each codec error into one of three process counters.
 */
#include "station/server/rejects.h"

#include "runtime/metrics/metrics.h"
#include "station/protocol/hj212.h"

namespace hj::station {

// Too-short frames share the envelope counter, and an error of kind None counts as malformed, so
// it still shows up in the figures.
void CountRejectedFrame(const Error& err) {
  auto& m = metrics::M();
  switch (protocol::KindOf(err)) {
    case protocol::FrameErrorKind::Crc:
      m.framesRejectedCrc.Inc();
      break;
    case protocol::FrameErrorKind::TooShort:
    case protocol::FrameErrorKind::Envelope:
      m.framesRejectedEnvelope.Inc();
      break;
    case protocol::FrameErrorKind::Malformed:
    case protocol::FrameErrorKind::None:
      m.framesRejectedMalformed.Inc();
      break;
  }
}

}  // namespace hj::station
