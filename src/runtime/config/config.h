// The process configuration: command-line options, a YAML file and the
// environment combined into one record, `Cfg()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "runtime/log/logger.h"
#include "runtime/mq/mq.h"

namespace hj::config {

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct Health {
  std::chrono::nanoseconds RequestTime{0};
  std::int64_t Retry = 0;
};

struct DriverGrpc {
  std::string Host;
  std::int64_t Port = 0;
  config::Health Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  std::int64_t Limit = 0;  // MiB
};

struct Pprof {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// Runs the driver without the platform: the start configuration is read
// from this file once at start-up.
struct Standalone {
  std::string StartConfig;
};

struct Config {
  std::string ServiceID;
  std::string GroupID;  // as loaded; replaced at run time through SetGroupID
  std::string Project;
  DriverIdentity Driver;
  config::DriverGrpc DriverGrpc;
  log::Config Log;
  mq::Config MQ;
  config::Pprof Pprof;
  config::Standalone Standalone;
};

// The process-wide record. Filled once at start; afterwards read without
// locking, except groupId which goes through GroupID()/SetGroupID().
Config& Cfg();

// Thread-safe read and replacement of the group id.
std::string GroupID();
void SetGroupID(std::string g);

// "%+v"-style dump of the whole record with field names; passwords masked.
std::string Dump(const Config& c);

}  // namespace hj::config
