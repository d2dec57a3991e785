/*
 * Runs a real mosquitto as a child process for tests. Start writes the configuration, and a
 * password file when a username is given, into dir_; Launch then spawns the broker and polls until
 * its port accepts connections. Restart launches again from the same files, so port and
 * credentials stay as they were.
 */
#include "support/broker_process.h"

#include <unistd.h>

#include <sys/wait.h>

#include <fmt/format.h>

#include "support/net.h"

namespace hj::test {
namespace {
// Bounds one launch, not the whole of Start: five attempts that all time out take about 50 s.
constexpr auto kStartTimeout = std::chrono::seconds(10);
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(MosquittoOptions opts) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  std::string conf;
  if (::geteuid() == 0) conf += "user root\n";  // otherwise it switches to user mosquitto
  conf += "persistence false\nlog_dest stderr\nlog_timestamp_format %H:%M:%S\n";
  for (auto& t : opts.logTypes) conf += "log_type " + t + "\n";
  if (opts.username.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    auto pw = b->dir_.File("passwd");
    ProcessOptions po;
    po.argv = {kPasswd, "-c", "-b", pw.string(), opts.username, opts.password};
    po.logFile = b->dir_.File("passwd.log");
    HJ_ASSIGN_OR_RETURN(int st, RunToEnd(po));
    // st is a raw wait status, so an exit code of 1 arrives as 256 and must be decoded.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      return Error("mosquitto_passwd failed: " + ReadFile(b->dir_.File("passwd.log")));
    }
    // Makes the access settings belong to a listener, which is why the loop below appends them
    // after the listener line.
    conf += "per_listener_settings true\n";
  }
  for (auto& l : opts.extraConfig) conf += l + "\n";

  // A free port can be taken by someone else before the broker binds it: try a
  // few, unless the caller fixed the port.
  int attempts = opts.port ? 1 : 5;
  Status last;
  for (int i = 0; i < attempts; ++i) {
    b->port_ = opts.port ? opts.port : FreePort();
    std::string full = conf + fmt::format("listener {} {}\n", b->port_, b->host_);
    if (!opts.username.empty()) {
      full += "allow_anonymous false\npassword_file " + b->dir_.File("passwd").string() + "\n";
    }
    if (!WriteFile(b->dir_.File("mosquitto.conf"), full))
      return Error("cannot write mosquitto.conf");
    last = b->Launch(kStartTimeout);
    if (last.ok()) return b;
  }
  return last.error();
}

Status MosquittoBroker::Launch(std::chrono::milliseconds timeout) {
  ProcessOptions po;
  po.argv = {kProgram, "-c", dir_.File("mosquitto.conf").string()};
  po.logFile = dir_.File("mosquitto.log");
  HJ_ASSIGN_OR_RETURN(proc_, Process::Start(po));
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before the port: if another process holds it, a connection could succeed although
    // this broker has already ended.
    if (!proc_->Running()) {
      return Error(fmt::format("mosquitto on port {} ended at start: {}", port_, Log()));
    }
    if (CanConnect(host_, port_)) return OkStatus();
    ::usleep(5000);
  }
  proc_->Stop();
  return Error(fmt::format("mosquitto on port {} did not accept connections: {}", port_, Log()));
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
}

void MosquittoBroker::Stop() {
  // proc_ is still null when Start fails before its first launch, and the destructor runs even
  // then.
  if (proc_) proc_->Stop();
}

Status MosquittoBroker::Restart() {
  Stop();
  return Launch(kStartTimeout);
}

bool MosquittoBroker::Running() {
  return proc_ && proc_->Running();
}

std::string MosquittoBroker::Log() const {
  return ReadFile(dir_.File("mosquitto.log"));
}

}  // namespace hj::test
