// A private rabbitmq-server for tests and benchmarks: its own epmd, node name,
// free loopback ports, data folder and Erlang cookie (HOME) in a temporary
// folder, and a user with full rights on "/". Every process it starts is its
// own child and is stopped by Shutdown (also on destruction); a crash of the
// owning process takes them down too (parent-death signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace hj::testing {

class RabbitServer {
 public:
  // Starts epmd and the broker (about 8 s) and adds `user` with `password`.
  static Result<std::unique_ptr<RabbitServer>> Start(const std::string& user,
                                                     const std::string& password);
  ~RabbitServer();
  RabbitServer(const RabbitServer&) = delete;
  RabbitServer& operator=(const RabbitServer&) = delete;

  int port() const { return port_; }

  // Stops the broker node (rabbitmqctl stop), keeping epmd and the data.
  Status StopBroker();
  // Starts the stopped broker again on the same port and data.
  Status StartBroker();
  // Runs rabbitmqctl with `args`; returns its standard output.
  Result<std::string> Ctl(const std::vector<std::string>& args);
  // Stops the broker and epmd and removes the folder. Idempotent.
  void Shutdown();

 private:
  RabbitServer() = default;
  std::vector<std::string> Env() const;
  Status WaitReady(std::chrono::seconds limit);

  std::string dir_;
  std::string node_;
  int port_ = 0;
  int dist_port_ = 0;
  int epmd_port_ = 0;
  pid_t epmd_pid_ = -1;
  pid_t server_pid_ = -1;
};

}  // namespace hj::testing
