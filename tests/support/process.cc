/*
 * Starts child processes with fork and exec and tracks them until they are reaped. Start prepares
 * arguments, environment and log file in the parent, then learns through a pipe whether exec
 * succeeded. Running, Wait and Stop share ended_ and status_: whichever of them reaps the child
 * records its wait status, and later calls return that without touching the pid again. RunToEnd is
 * Start followed by Wait.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/temp_dir.h"

extern char** environ;

namespace hj::test {
namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (auto& [k, v] : o.env) {
      // The '=' check keeps a name from matching a longer one: PATH replaces "PATH=/bin" but
      // leaves "PATHX=1" alone.
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(kv);
  }
  for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers lead into the strings of v, so v must outlive them unchanged. execve needs the
// closing null.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Error("no program given");
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = opts.argv;
  std::vector<std::string> envs = BuildEnv(opts);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(envs);
  std::string log = opts.logFile.empty() ? "/dev/null" : opts.logFile.string();
  std::string dir = opts.workDir.string();
  // Opened before the child's chdir, so a relative log path refers to the parent's folder.
  // O_APPEND keeps the output of earlier runs with the same file.
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return Error(fmt::format("open {}: {}", log, std::strerror(errno)));
  // Both ends close on exec. A successful exec therefore gives the parent an end of file, while a
  // failing child writes its errno first.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(logFd);
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may change errno.
    int e = errno;
    ::close(logFd);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error(fmt::format("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, in which case no signal would ever come.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof(e));
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed.
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::close(logFd);
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof(childErr));
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  // A whole errno means that the program never ran; the child is reaped here because no Process
  // will do it.
  if (n == static_cast<ssize_t>(sizeof(childErr))) {
    ::waitpid(pid, nullptr, 0);
    return Error(fmt::format("start {}: {}", args[0], std::strerror(childErr)));
  }
  return std::unique_ptr<Process>(new Process(pid, opts.logFile));
}

Process::~Process() {
  Stop();
}

bool Process::Running() {
  if (ended_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Once reaped, the pid can be given to another process, so ended_ must keep later calls from
  // waiting for it or signalling it.
  ended_ = true;  // ended (or already reaped elsewhere: ECHILD)
  status_ = r == pid_ ? st : 0;
  return false;
}

// The result is the raw wait status, not the exit code: exit(3) gives 768, to be read with
// WEXITSTATUS.
int Process::Wait() {
  if (ended_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  ended_ = true;
  status_ = r == pid_ ? st : 0;
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  // Reaps a child that has already ended, so that SIGTERM is not sent to a pid it no longer owns.
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL also ends a child frozen by SIGSTOP, on which SIGTERM stays pending for the whole
  // grace period.
  return Wait();
}

std::string Process::Log() const {
  return log_.empty() ? std::string() : ReadFile(log_);
}

Result<int> RunToEnd(const ProcessOptions& opts) {
  HJ_ASSIGN_OR_RETURN(auto p, Process::Start(opts));
  // There is no time limit: a program that does not end blocks the caller.
  return p->Wait();
}

}  // namespace hj::test
