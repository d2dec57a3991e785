// The wall clock in the unit the system's points, frames and logs use.
#pragma once

#include <chrono>
#include <cstdint>

namespace hj {

// Milliseconds since the Unix epoch, from the system clock.
inline std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace hj
