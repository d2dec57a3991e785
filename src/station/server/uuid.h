// Random (version 4) UUIDs for connection ids.
#pragma once

#include <string>

#include "common/error.h"

namespace hj::station {

// A new random UUID in its 36-character lower-case text form, from the
// kernel's random source; fails when that source cannot be read.
Result<std::string> NewRandomUUID();

}  // namespace hj::station
