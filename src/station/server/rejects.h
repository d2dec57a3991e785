// Counting frames that the codec rejects, by kind, for the process metrics.
#pragma once

#include "common/error.h"

namespace hj::station {

// Adds one to the CRC, envelope or malformed counter according to `err`, the
// error returned by the codec's Parse.
void CountRejectedFrame(const Error& err);

}  // namespace hj::station
