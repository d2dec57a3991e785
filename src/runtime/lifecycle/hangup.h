// SIGHUP asks the process to re-read what it can re-read while running (the
// station keys). The signal is blocked in every thread and taken by one
// thread of its own, so it never ends the process.
#pragma once

#include <functional>

namespace hj::lifecycle {

// Blocks SIGHUP in the calling thread. Call in main before any thread
// exists, so that every thread inherits the mask.
void BlockHangupSignal();

// Runs `f` on every SIGHUP, in the thread "sighup" (started by the first
// call). A failure inside `f` is logged and the thread goes on.
void OnHangup(std::function<void()> f);

}  // namespace hj::lifecycle
