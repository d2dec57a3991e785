// Requests the driver has sent to stations and whose answers it awaits,
// counted over the whole process. The station I/O threads read their
// connections once per tick to share each wake-up among many frames; while
// a request is open they read at once instead, so that a station's answer
// does not wait for the next tick, and a thread pausing between two passes
// is woken when a request opens.
#pragma once

#include <chrono>

namespace hj::station {

class AwaitingReplies {
 public:
  // One open request for as long as it lives.
  class Open {
   public:
    Open();
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
  };

  // Whether any request is open.
  static bool Any();
  // Pauses until `until`, or until a request is open (at once when one is).
  static void PauseUntil(std::chrono::steady_clock::time_point until);
};

}  // namespace hj::station
