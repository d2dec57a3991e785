/*
 * Turns the process logger's output into records that a test can count and wait for. Install makes
 * a capture the logger's sink; from then on Write parses each line, appends it under mu_ and wakes
 * the waiters. Count and WaitFor both scan through CountLocked, and nothing is ever removed, so
 * counts run from Install on.
 */
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

namespace hj::test {

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto c = std::make_shared<LogCapture>();
  log::Config cfg;
  cfg.Level = log::DebugLevel;
  cfg.Format = "json";
  log::InitLoggerWithSink(cfg, c);
  return c;
}

void LogCapture::Write(std::string_view record) {
  LogRecord r;
  r.raw = std::string(record);
  // Parsed without exceptions and before the lock is taken. A line that is not a JSON object is
  // kept whole as msg with an empty level, so a search with a level passes over it.
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("level"); it != j.end() && it->is_string()) r.level = *it;
    if (auto it = j.find("msg"); it != j.end() && it->is_string()) r.msg = *it;
  } else {
    r.msg = r.raw;
  }
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
  cv_.notify_all();
}

std::vector<LogRecord> LogCapture::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::size_t LogCapture::CountLocked(std::string_view needle, std::string_view level) const {
  std::size_t n = 0;
  for (auto& r : records_) {
    if (r.msg.find(needle) != std::string::npos && (level.empty() || r.level == level)) ++n;
  }
  return n;
}

std::size_t LogCapture::Count(std::string_view needle, std::string_view level) const {
  std::lock_guard lk(mu_);
  return CountLocked(needle, level);
}

bool LogCapture::WaitFor(std::string_view needle, std::size_t n, std::chrono::milliseconds timeout,
                         std::string_view level) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, hence CountLocked: Count would lock mu_ a second time.
  // Records that arrived before the call count too.
  return cv_.wait_for(lk, timeout, [&] { return CountLocked(needle, level) >= n; });
}

}  // namespace hj::test
