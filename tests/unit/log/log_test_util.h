// Helpers shared by the logger tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log/logger.h"

namespace hj::log::testing {

// Collects whole records.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view r) override {
    std::lock_guard lk(mu_);
    records_.emplace_back(r);
  }
  std::vector<std::string> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::string Last() {
    std::lock_guard lk(mu_);
    return records_.empty() ? std::string() : records_.back();
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return records_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Runs fn with file descriptor `fd` redirected to a temporary file and returns
// what was written to it.
inline std::string CaptureFd(int fd, const std::function<void()>& fn) {
  char path[] = "/tmp/hj_log_capture_XXXXXX";
  int tmp = mkstemp(path);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  return out;
}

// What the file behind `fd` holds so far (inside CaptureFd).
inline std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace hj::log::testing
