#include "runtime/log/rotating_file.h"

#include <cstdio>
#include <mutex>

namespace hj::log {

namespace {
// Interim writer: appends without rotation.
class AppendSink : public Sink {
 public:
  explicit AppendSink(std::string path) : path_(std::move(path)) {}
  void Write(std::string_view r) override {
    std::lock_guard lk(mu_);
    if (!f_) f_ = std::fopen(path_.c_str(), "ab");
    if (!f_) return;
    std::fwrite(r.data(), 1, r.size(), f_);
    std::fflush(f_);
  }

 private:
  std::string path_;
  std::mutex mu_;
  FILE* f_ = nullptr;
};
}  // namespace

std::shared_ptr<Sink> NewRotatingFileSink(const Config& cfg) {
  return std::make_shared<AppendSink>(cfg.OutputFile);
}

}  // namespace hj::log
