// Shared parts of the platform-link tests: a driver and an App that record
// what they are asked, a capture of the process logger, and a fixture that
// runs platform-sim on loopback with a Client connected to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/app/table_index.h"
#include "runtime/config/config.h"
#include "runtime/contract/driver.h"
#include "runtime/log/logger.h"
#include "runtime/platform/client.h"
#include "sim.h"

namespace hj::platform::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Every record of the process logger, parsed.
class LogCapture : public log::Sink {
 public:
  void Write(std::string_view record) override;
  std::vector<json> Records() const;
  // Records whose "msg" contains `needle`.
  std::vector<json> Find(std::string_view needle) const;
  size_t Count(std::string_view needle) const { return Find(needle).size(); }
  // Records whose "msg" is exactly `msg`.
  std::vector<json> FindExact(std::string_view msg) const;
  size_t CountExact(std::string_view msg) const { return FindExact(msg).size(); }
  bool WaitForExact(std::string_view msg, size_t n, std::chrono::milliseconds timeout) const;
  bool WaitFor(std::string_view needle, size_t n, std::chrono::milliseconds timeout) const;
  // Index of the first record at or after `from` whose msg contains needle, or -1.
  long IndexOf(std::string_view needle, size_t from = 0) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json> records_;
};

// A driver that records every request and answers as configured. Commands
// are refused by default, like the station driver does.
class TestDriver : public Driver {
 public:
  static constexpr const char* kRefusal = "驱动不支持该操作";

  struct Proxy {
    std::string type;
    HeaderMap headers;
    std::string body;
  };

  // ---- configuration (set before the client starts, or under `mu`)
  std::string schemaDoc = R"({"a":1})";
  bool schemaThrows = false;
  std::optional<std::string> startError;
  bool commandsThrow = false;
  // When set, commands succeed with this result instead of being refused.
  std::optional<json> commandResult;
  // Runs at the start of Run (e.g. to block or sleep).
  std::function<void()> onRun;

  // ---- what was asked
  mutable std::mutex mu;
  std::vector<std::string> starts;
  std::vector<Command> runs, writeTags;
  std::vector<BatchCommand> batches;
  std::vector<std::string> debugs;
  std::vector<Proxy> proxies;
  std::vector<std::optional<Clock::time_point>> deadlines;  // of every call
  std::atomic<int> calls{0};

  Result<json> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) override;
  Result<json> Debug(const Context& ctx, App& app, std::string_view raw) override;
  Result<json> HttpProxy(const Context& ctx, App& app, const std::string& reqType,
                         const HeaderMap& headers, std::string_view body) override;
  Result<json> Run(const Context& ctx, App& app, const Command& cmd) override;
  Result<std::string> Schema(const Context& ctx, App& app) override;
  Status Start(const Context& ctx, App& app, std::string_view startConfig) override;
  Status Stop(const Context& ctx, App& app) override;
  Result<json> WriteTag(const Context& ctx, App& app, const Command& cmd) override;

 private:
  Result<json> Answer(const Context& ctx);
};

// An App that does nothing but exist; the link only passes it on.
class NullApp : public App {
 public:
  Status FindDevice(const Context&, const std::string&, const std::string&, json&) override {
    return OkStatus();
  }
  std::string GetProjectId() override { return "proj"; }
  void LogDebug(const std::string&, const std::string&, const json&) override {}
  void LogError(const std::string&, const std::string&, const json&) override {}
  void LogInfo(const std::string&, const std::string&, const json&) override {}
  void LogWarn(const std::string&, const std::string&, const json&) override {}
  Status RunLog(const Context&, const hj::Log&) override { return OkStatus(); }
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Status UpdateTableData(const Context&, const std::string&, const std::string&,
                         const std::map<std::string, json>&) override {
    return OkStatus();
  }
  Status WriteEvent(const Context&, const Event&) override { return OkStatus(); }
  Status WritePoints(const Context&, const Point&) override { return OkStatus(); }
  Status WriteWarning(const Context&, const Warn&) override { return OkStatus(); }
  Status WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                              const WarnRecovery&) override {
    return OkStatus();
  }
};

// Short timings so renewals happen within a second or two.
void SetTestConfig(int port);

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates and starts the client; waits for the seven streams when asked.
  void StartClient(bool waitStreams = true);
  // Stops the client and waits for all its tasks.
  void StopClient();

  // Waits until the sim has seen `total` streams in all and 7 are open again.
  void WaitReopened(size_t total);

  // Pushes a request and waits for its reply; the reply's payload parsed.
  json Roundtrip(platformsim::StreamKind k, platformsim::Request r);

  std::shared_ptr<LogCapture> logs;
  std::unique_ptr<platformsim::Sim> sim;
  std::shared_ptr<TestDriver> driver = std::make_shared<TestDriver>();
  std::shared_ptr<app::TableIndex> index = std::make_shared<app::TableIndex>();
  NullApp app;
  std::unique_ptr<Client> client;
};

}  // namespace hj::platform::test
