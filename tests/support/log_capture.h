// Captures the records of the process logger for assertions: installs itself
// as the sink of a JSON logger at DEBUG level and keeps every record's level
// and message. The logger is process-wide, so one capture is active at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/logger.h"

namespace hj::test {

struct LogRecord {
  std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
  std::string msg;
  std::string raw;  // the whole line
};

class LogCapture : public log::Sink {
 public:
  // Installs a new capture as the process logger's sink.
  static std::shared_ptr<LogCapture> Install();

  void Write(std::string_view record) override;

  std::vector<LogRecord> Records() const;
  // Records whose message contains `needle` (and whose level is `level`
  // when not empty).
  std::size_t Count(std::string_view needle, std::string_view level = {}) const;
  // Waits until Count(needle, level) >= n.
  bool WaitFor(std::string_view needle, std::size_t n, std::chrono::milliseconds timeout,
               std::string_view level = {}) const;

 private:
  std::size_t CountLocked(std::string_view needle, std::string_view level) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

}  // namespace hj::test
