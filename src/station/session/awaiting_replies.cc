#include "station/session/awaiting_replies.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace hj::station {

namespace {

struct State {
  std::atomic<int> open{0};
  std::mutex mu;
  std::condition_variable opened;
};

State& S() {
  static State* s = new State();  // never destroyed: I/O threads outlive main
  return *s;
}

}  // namespace

AwaitingReplies::Open::Open() {
  State& s = S();
  {
    // Under the lock, so that a thread about to pause either sees the count
    // or is already waiting when the notification comes.
    std::lock_guard l(s.mu);
    s.open.fetch_add(1, std::memory_order_relaxed);
  }
  s.opened.notify_all();
}

AwaitingReplies::Open::~Open() {
  S().open.fetch_sub(1, std::memory_order_relaxed);
}

bool AwaitingReplies::Any() {
  return S().open.load(std::memory_order_relaxed) > 0;
}

void AwaitingReplies::PauseUntil(std::chrono::steady_clock::time_point until) {
  State& s = S();
  std::unique_lock l(s.mu);
  s.opened.wait_until(l, until, [&] { return s.open.load(std::memory_order_relaxed) > 0; });
}

}  // namespace hj::station
