/*
 * Turns SIGHUP into plain function calls: handlers gather in a mutex-guarded list, and one
 * detached thread waits for the signal and runs them in registration order.
 */
#include "runtime/lifecycle/hangup.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "runtime/log/logger.h"

namespace hj::lifecycle {

namespace {

std::mutex gMu;
std::vector<std::function<void()>> gHandlers;
bool gStarted = false;

sigset_t HangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

void WaitLoop() {
  pthread_setname_np(pthread_self(), "sighup");
  const sigset_t set = HangupSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::vector<std::function<void()>> handlers;
    {
      // Copying the list lets handlers run without gMu, so one may itself call OnHangup; its
      // addition first runs on the next signal.
      std::lock_guard l(gMu);
      handlers = gHandlers;
    }
    for (auto& f : handlers) {
      try {
        f();
      } catch (...) {
        log::Errorf("SIGHUP 处理失败: {}", ErrorFromCurrentException().message());
      }
    }
  }
}

}  // namespace

void BlockHangupSignal() {
  const sigset_t set = HangupSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnHangup(std::function<void()> f) {
  std::lock_guard l(gMu);
  gHandlers.push_back(std::move(f));
  if (gStarted) return;
  gStarted = true;
  std::thread(WaitLoop).detach();
}

}  // namespace hj::lifecycle
