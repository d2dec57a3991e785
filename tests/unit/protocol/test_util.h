// Helpers of the codec tests: framing a data segment, capturing log records,
// locating the corpus of real station traffic.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/log/logger.h"
#include "station/protocol/hj212.h"

namespace hj::protocol::testing {

// "##", the four length digits, the segment, its CRC in upper case, CR LF.
inline std::string Frame(std::string_view segment) {
  return fmt::format("##{:04d}{}{:04X}\r\n", segment.size(), segment, CalCrc(segment));
}

inline Sm4Key KeyOf(std::string_view text) {
  Sm4Key k{};
  std::copy_n(text.begin(), std::min(text.size(), k.size()), k.begin());
  return k;
}

// Keys by MN: `m` the key in use, `previous` the one it replaces.
class TestKeys : public KeyLookup {
 public:
  std::map<std::string, Sm4Key, std::less<>> m, previous;
  bool Find(std::string_view mn, Sm4Keys& keys) const override {
    keys.count = 0;
    if (auto it = m.find(mn); it != m.end()) keys.key[keys.count++] = it->second;
    if (auto it = previous.find(mn); it != previous.end()) keys.key[keys.count++] = it->second;
    return keys.count > 0;
  }
};

// Collects the messages of the process logger while it lives.
class LogSink : public log::Sink {
 public:
  static std::shared_ptr<LogSink> Install() {
    auto s = std::make_shared<LogSink>();
    log::Config cfg;
    cfg.Format = "json";
    cfg.Level = log::DebugLevel;
    log::InitLoggerWithSink(cfg, s);
    return s;
  }
  void Write(std::string_view record) override {
    auto j = nlohmann::json::parse(record, nullptr, false);
    std::lock_guard<std::mutex> l(mu_);
    if (j.is_object() && j.contains("msg")) msgs_.push_back(j["msg"].get<std::string>());
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    msgs_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> msgs_;
};

// The corpus folder, or empty when it is not there.
inline std::filesystem::path CorpusDir() {
  std::filesystem::path p;
  if (const char* e = std::getenv("HJ_CORPUS_DIR"); e && *e)
    p = e;
  else
    p = "/work/shared/corpus";
  return std::filesystem::exists(p / "sample-frames.txt") ? p : std::filesystem::path();
}

}  // namespace hj::protocol::testing
