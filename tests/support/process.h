// A child process for tests: started with fork/exec, output sent to a log
// file, stopped with SIGTERM (then SIGKILL) when the owner is done. The child
// also gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG),
// so a crashed or exited test leaves no server behind: start processes from a
// thread that outlives them (normally the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hj::test {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  // Added to (or replacing in) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path logFile;  // stdout and stderr; /dev/null when empty
  std::filesystem::path workDir;  // unchanged when empty
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (reaps it when it has).
  bool Running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the wait status
  // (or the one recorded when it had already ended). Idempotent.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Blocks until the child ends; returns its wait status.
  int Wait();
  // Content of the log file so far.
  std::string Log() const;

 private:
  Process(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::filesystem::path log_;
  bool ended_ = false;
  int status_ = 0;
};

// Runs a program to its end (with the same options) and returns its wait
// status; the error when it could not be started.
Result<int> RunToEnd(const ProcessOptions& opts);

}  // namespace hj::test
