#include "station/server/io_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "runtime/log/logger.h"
#include "station/session/awaiting_replies.h"

namespace hj::station {

namespace {

std::atomic<std::int64_t> readTickUs{
    std::chrono::duration_cast<std::chrono::microseconds>(kDefaultReadTick).count()};

// A pass that handled this many completions finds the thread busy: the next
// pass follows at once, since the wake-up is already shared by many frames
// and a pause would only leave the stations' bytes waiting.
constexpr std::size_t kBusyPass = 32;

// Runs the connections' handlers. A wake-up for one station's frame is
// followed by a pause of one tick; whatever became ready meanwhile, on any of
// the thread's connections, is then handled in one go. With hundreds of
// stations each sending now and then, a thread otherwise wakes once per frame,
// and on a VM the wake-up costs more than the frame. The thread blocks again
// only once a pass finds nothing, so the first frame after a quiet spell is
// handled at once; a pass longer than the tick, or a busy one, is followed by
// the next at once. While the driver awaits a station's answer to one of its
// requests, the thread reads at once: the answer does not wait for a tick.
void RunConnections(asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (io.run_one() == 0) return;  // stopped
    std::size_t handled = 1;
    for (auto pass = Clock::now();;) {
      // Read for every pass: a changed tick applies from the next one.
      const std::chrono::microseconds tick(readTickUs.load(std::memory_order_relaxed));
      if (tick.count() <= 0 || AwaitingReplies::Any()) break;
      if (handled < kBusyPass) AwaitingReplies::PauseUntil(pass + tick);
      pass = Clock::now();
      handled = io.poll();
      if (handled == 0) break;
    }
  }
}

// `station.ioThreads` until the threads start; kThreadsFixed from then on.
constexpr int kThreadsFixed = -1;
std::atomic<int> configuredThreads{0};

// One thread per two cores by default. A thread handles well over 50,000
// frames a second, and threads that share the stations also share the
// journal, the duplicate memory and the outbox: on a 2-core VM with 1,000
// stations one thread cost 4-14% less CPU per point than two, measured side by
// side, and leaves the other core to the publisher and the broker.
int ThreadCount() {
  static const int n = [] {
    const int set = configuredThreads.exchange(kThreadsFixed);
    return set > 0 ? set : static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  }();
  return n;
}

// Never destroyed: connections may still hold handlers when the process ends.
struct IoThreads {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::atomic<unsigned> next{0};
  IoThreads() {
    // loops[0..n-1]: the connections; loops[n]: the listeners and the
    // servers' timers, on a thread of their own so that a connection busy
    // with its frames never holds up accepting.
    for (int i = 0; i <= ThreadCount(); ++i) loops.push_back(std::make_unique<Loop>());
    for (int i = 0; i <= ThreadCount(); ++i)
      threads.emplace_back([this, i] {
        std::string name = i == ThreadCount() ? "accept" : "io-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        asio::io_context& io = loops[static_cast<std::size_t>(i)]->io;
        for (;;) {
          try {
            if (i == ThreadCount())
              io.run();
            else
              RunConnections(io);
            return;
          } catch (...) {
            // Handlers guard themselves; this keeps the thread alive if one did not.
            log::Errorf("station I/O handler failed: {}", ErrorFromCurrentException().message());
          }
        }
      });
  }
};

IoThreads& Threads() {
  static IoThreads* t = new IoThreads();
  return *t;
}

}  // namespace

asio::io_context& IoContext() {
  return Threads().loops.back()->io;
}

asio::io_context& NextIoContext() {
  IoThreads& t = Threads();
  unsigned i = t.next.fetch_add(1, std::memory_order_relaxed) % (t.loops.size() - 1);
  return t.loops[i]->io;
}

int IoThreadCount() {
  return ThreadCount();
}

bool SetIoThreads(int n) {
  int was = configuredThreads.load();
  do {
    if (was == kThreadsFixed) return false;
  } while (!configuredThreads.compare_exchange_weak(was, std::clamp(n, 0, kMaxIoThreads)));
  return true;
}

void SetReadTick(std::chrono::microseconds tick) {
  readTickUs.store(std::max<std::int64_t>(0, tick.count()), std::memory_order_relaxed);
}

}  // namespace hj::station
