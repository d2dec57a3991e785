// Captures the records of the process logger (JSON format) for assertions.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/log/logger.h"

namespace hj::station::testing {

class LogCapture : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(record);
  }
  std::vector<nlohmann::json> Records() const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Records whose "msg" contains `part`.
  std::vector<nlohmann::json> Find(std::string_view part) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records())
      if (r.value("msg", "").find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a fresh capture as the process logger at `level`.
inline std::shared_ptr<LogCapture> CaptureLogs(log::LogLevel level = log::DebugLevel) {
  auto sink = std::make_shared<LogCapture>();
  log::Config cfg;
  cfg.Level = level;
  cfg.Format = "json";
  log::InitLoggerWithSink(cfg, sink);
  return sink;
}

}  // namespace hj::station::testing
