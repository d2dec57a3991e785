// The runtime's link to the platform's driver-management service. A `Client`
// keeps one gRPC connection alive by itself (connect, open the seven command
// streams, health-check, close, pause, connect again), answers the requests
// the platform pushes on the streams through the `Driver`, and carries the
// driver's unary requests to the platform. gRPC stays behind the pimpl.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "runtime/app/platform_requests.h"
#include "runtime/app/table_index.h"
#include "runtime/contract/driver.h"

namespace hj::platform {

class Client : public app::PlatformRequests {
 public:
  // `app` must outlive every task of the client (the process, in the
  // program); `index` receives the device-to-table maps of each start
  // configuration.
  Client(App& app, std::shared_ptr<Driver> driver, std::shared_ptr<app::TableIndex> index);
  // Cancels the supervision and closes the connection, like Stop; does not
  // wait for the tasks (use WaitStopped for that).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the stream count to 0 and starts the supervision task; returns at
  // once (connecting happens in the background). Call once.
  Client& Start();
  // Ends the supervision and closes the current connection, which ends every
  // open stream. Does not wait for the tasks to finish.
  void Stop();
  // Waits until the supervision task, the stream keepers and every request
  // handler have ended (after Stop); false when `timeout` passed first.
  bool WaitStopped(std::chrono::milliseconds timeout);

  // Number of command streams open at this moment.
  std::int32_t StreamCount() const;

  // ---- requests to the platform (unary calls on the current connection).
  // The caller's context deadline bounds the call; nothing else is added.
  Status WriteEvent(const Context& ctx, const Event& e) override;
  Status RunLog(const Context& ctx, const hj::Log& l) override;
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, nlohmann::json>& fields) override;
  // The same as the interface's UpdateTableData, with the decoded "result"
  // of the platform's answer in `out`.
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, nlohmann::json>& fields,
                         std::map<std::string, nlohmann::json>& out);
  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                    nlohmann::json& out) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hj::platform
