// The schema document handed to the platform so that its user interface can
// offer the instance, table and device settings: one JSON object enclosed in
// parentheses.
#pragma once

#include <string_view>

namespace hj::station {

extern const std::string_view Schema;

}  // namespace hj::station
