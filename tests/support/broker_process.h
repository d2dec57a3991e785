// A mosquitto broker for tests, listening on 127.0.0.1 on a free port with a
// generated configuration in a temporary folder. Anonymous by default; with a
// user name it gets a password file (mosquitto_passwd) and refuses anonymous
// clients. Stopped (SIGTERM, wait) on destruction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace hj::test {

struct MosquittoOptions {
  std::string username;  // not empty: only this user with `password` is accepted
  std::string password;
  int port = 0;  // 0: a free port
  // Extra configuration lines (e.g. "max_queued_messages 1000").
  std::vector<std::string> extraConfig;
  // log_type lines; "information" and above by default, which includes the
  // "New client connected ... (p2, c1, k60, u'user')" line of every CONNECT.
  std::vector<std::string> logTypes = {"error", "warning", "notice", "information"};
};

class MosquittoBroker {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";
  static constexpr const char* kPasswd = "/usr/bin/mosquitto_passwd";

  // Starts the broker and waits until it accepts TCP connections.
  static Result<std::unique_ptr<MosquittoBroker>> Start(MosquittoOptions opts = {});
  ~MosquittoBroker();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // Stops the broker (SIGTERM, wait); the port stays reserved for Restart.
  void Stop();
  // Starts it again on the same port with the same configuration.
  Status Restart();
  bool Running();
  // Process id of the running broker (for SIGSTOP/SIGCONT: a frozen broker).
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // The broker's own log output so far (all runs).
  std::string Log() const;

 private:
  MosquittoBroker() = default;
  Status Launch(std::chrono::milliseconds timeout);

  TempDir dir_{"hj-mosquitto"};
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace hj::test
