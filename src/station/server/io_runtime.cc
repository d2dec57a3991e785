#include "station/server/io_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "runtime/log/logger.h"

namespace hj::station {

namespace {

int ThreadCount() {
  static const int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  return n;
}

// Never destroyed: connections may still hold handlers when the process ends.
struct IoThreads {
  asio::io_context io{ThreadCount()};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  IoThreads() {
    for (int i = 0; i < ThreadCount(); ++i)
      threads.emplace_back([this, i] {
        std::string name = "io-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // Handlers guard themselves; this keeps the thread alive if one did not.
            log::Errorf("station I/O handler failed: {}", ErrorFromCurrentException().message());
          }
        }
      });
  }
};

}  // namespace

asio::io_context& IoContext() {
  static IoThreads* t = new IoThreads();
  return t->io;
}

int IoThreadCount() {
  return ThreadCount();
}

}  // namespace hj::station
