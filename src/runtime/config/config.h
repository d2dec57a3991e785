// The process configuration: command-line options, a YAML file and the
// environment combined into one record, `Cfg()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // Opens the station console and /debug/stations to clients other than
  // loopback, which must present it; empty: loopback clients only.
  std::string ConsoleToken;
  // Bearer token of POST /stations/{mn}/commands; empty: the endpoint is
  // off. A secret: never logged nor dumped.
  std::string CommandToken;
};

// Runs the driver without the platform: the start configuration is read
// from this file once at start-up.
struct Standalone {
  std::string StartConfig;
};

// The outbox between point publication and the broker.
struct Outbox {
  std::int64_t MaxMessages = 100000;  // most messages waiting
  std::int64_t MaxBytes = 64 << 20;   // most payload bytes waiting
  std::string Dir;                    // spool folder; empty: memory only
  std::chrono::nanoseconds SyncInterval{1'000'000'000};
  std::int64_t MaxDiskBytes = 1LL << 30;  // most bytes of the spool folder
  std::chrono::nanoseconds DrainTimeout{5'000'000'000};
};

// How the station server treats its stations.
struct Station {
  bool Reply = false;                                     // send data answers (CN 9014/9013)
  std::chrono::nanoseconds DedupWindow{600'000'000'000};  // 0: off
  std::int64_t DedupPerStation = 64;                      // remembered frames per MN
  std::string KeyFile;                                    // MN -> SM4 key (secret)
  std::chrono::nanoseconds FrameTimeout{60'000'000'000};  // unfinished frame bytes
  std::chrono::nanoseconds IdleTimeout{0};                // without a complete frame; 0: off
  std::int64_t BufferBudget = 64 << 20;  // bytes of grown connection buffers, all together
  // After a wake-up an I/O thread reads its stations once per tick; 0: at once.
  std::chrono::nanoseconds ReadTick{20'000'000};
  // Threads reading the stations; 0: half the cores, at least one.
  std::int64_t IoThreads = 0;
  // Commands to stations (Run, BatchRun, the diagnostic endpoint).
  bool Commands = false;
  std::chrono::nanoseconds CommandTimeout{5'000'000'000};       // wait for CN 9011
  std::int64_t CommandRetries = 3;                              // resends of an unanswered request
  std::chrono::nanoseconds CommandExecTimeout{60'000'000'000};  // after 9011, between frames
  bool EncryptCommands = false;  // encrypt requests to stations with a key
  // Station clocks: answer CN 1013 and set the clock (CN 1012); on skew too.
  bool TimeSync = false;
  std::chrono::nanoseconds MaxClockSkew{0};                      // 0: no correction on skew
  std::chrono::nanoseconds TimeSyncInterval{3'600'000'000'000};  // per station, on skew
  // Folder of the last DataTime per station and CN; empty: outbox.dir.
  std::string StateDir;
  // Recovery of missed history (CN 2031/2051/2061).
  std::chrono::nanoseconds RefillAfter{0};  // 0: off
  std::chrono::nanoseconds RefillMaxWindow{86'400'000'000'000};
  std::int64_t RefillConcurrency = 16;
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
  config::Outbox Outbox;
  config::Station Station;
};

// The process-wide record. Filled once at start; afterwards read without
// locking, except groupId which goes through GroupID()/SetGroupID().
Config& Cfg();

// Thread-safe read and replacement of the group id.
std::string GroupID();
void SetGroupID(std::string g);

// "%+v"-style dump of the whole record with field names; passwords masked.
std::string Dump(const Config& c);

// Why loading stopped.
struct LoadFailure {
  // 2: the command line was rejected (or help was asked for); 1: the
  // configuration could not be read or decoded.
  int exitCode = 0;
  // Exit 1: the stderr line without its date prefix, e.g. "读取配置错误, ...".
  // Exit 2: the option parser's error.
  std::string message;
  // Exit 2: the option parser's usage text.
  std::string usage;
};

// Reads the environment variable `name`; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Loads the configuration from `args` (the program's arguments without the
// program name), the configuration file in the --config folder and the
// environment read through `getenv`. On failure returns the error and, when
// `failure` is given, fills it with the exit status and the texts to print.
//
// Options: --project (default "default"), --serviceId, --groupId, --config
// (folder of the file, default "./etc/"), --start-config (standalone.startConfig);
// each as "--opt value" or "--opt=value".
// File: config.{json,toml,yaml,yml,properties,props,prop,hcl,tfvars,dotenv,env,ini}
// or "config", first regular file found, always read as YAML; keys match
// without regard to letter case.
// Environment: the full key in upper case, dots kept (LOG.LEVEL, MQ.MQTT.HOST);
// an empty variable is unset. It applies to keys that have a default, are
// bound to an option or appear in the file.
// Precedence: option given > environment > file > default > option default.
Result<Config> Load(const std::vector<std::string>& args, const Getenv& getenv,
                    LoadFailure* failure = nullptr, std::string_view program = "hj212-driver");

// Loads from the process's arguments and environment into Cfg(). On failure
// prints the usage and error and exits with status 2 (rejected command line),
// or writes "yyyy/mm/dd hh:mm:ss <message>" to stderr and exits with status 1.
void LoadOrExit(int argc, char** argv);

// The text of any configuration key (e.g. the top-level "pprof" switch of the
// profiling port) looked up like a setting in the sources LoadOrExit read:
// option given, environment variable (the key in upper case), file, default.
// nullopt when no source gives a single value for it.
std::optional<std::string> Lookup(std::string_view key);
// Lookup(key) read as a boolean (1, t, T, TRUE, true, True and the false
// forms); nullopt when absent or not a boolean text.
std::optional<bool> LookupBool(std::string_view key);

// Go's duration syntax ("1m30s", "1.5h", "300ms", "-1s", "0"); units ns, us,
// µs, ms, s, m, h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Go's Duration.String() form ("1m30s", "10m0s", "1.5s", "300ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace hj::config
