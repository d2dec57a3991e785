// The station driver: builds the device registry and the TCP server from a
// start configuration, stops them, hands out the schema document and refuses
// every command (stations only send data).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/contract/driver.h"
#include "station/model/driver_instance.h"
#include "station/server/tcp_server.h"

namespace hj::station {

// The refusal texts of the command operations.
inline constexpr std::string_view kRefuseRun = "不支持下发指令";
inline constexpr std::string_view kRefuseBatchRun = "不支持批量写入指令";
inline constexpr std::string_view kRefuseWriteTag = "不支持数据点写入";
inline constexpr std::string_view kRefuseDebug = "不支持 debug";
inline constexpr std::string_view kRefuseHttpProxy = "不支持 http 代理";

class TcpServerDriver : public Driver {
 public:
  // `options` (answers, retransmissions) hold for every server the driver
  // starts; the retransmission memory outlives the restarts.
  // The station sessions (options.sessions, made here when absent) belong
  // to the driver and outlive its servers.
  explicit TcpServerDriver(StationOptions options = {});
  ~TcpServerDriver() override;

  // With station.commands: the command to each device at once, one result
  // per device; refused otherwise.
  Result<nlohmann::json> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) override;
  Result<nlohmann::json> Debug(const Context& ctx, App& app, std::string_view raw) override;
  Result<nlohmann::json> HttpProxy(const Context& ctx, App& app, const std::string& reqType,
                                   const HeaderMap& headers, std::string_view body) override;
  // With station.commands: runs the command on the device's station and
  // returns its result; refused otherwise. Stores `app` as the driver's
  // application when none is stored.
  Result<nlohmann::json> Run(const Context& ctx, App& app, const hj::Command& cmd) override;
  // The schema document; never fails.
  Result<std::string> Schema(const Context& ctx, App& app) override;
  // Stops a running server, decodes the configuration, merges each table's
  // defaults into its devices, builds a new registry and server and listens
  // on the configured port (10212 when 0).
  Status Start(const Context& ctx, App& app, std::string_view startConfig) override;
  // Stops the running server, if any; always succeeds.
  Status Stop(const Context& ctx, App& app) override;
  Result<nlohmann::json> WriteTag(const Context& ctx, App& app, const hj::Command& cmd) override;

  // A command on the station `mn` (the diagnostic endpoint): `command` is
  // the JSON of a Run request; the result JSON, or the failure. The
  // configured-command form uses the first device of the MN.
  Result<std::string> RunOnStation(const Context& ctx, std::string_view mn,
                                   std::string_view command);
  // The station sessions of the driver.
  const std::shared_ptr<SessionRegistry>& Sessions() const { return options_.sessions; }
  // The server of the current start (null when none), for tests and tools.
  std::shared_ptr<TcpServer> CurrentServer();
  // The group id of the last decoded configuration.
  std::string GroupId() const;

 private:
  void StoreApp(App& app);
  Context WithGroup(const Context& ctx) const;
  Result<nlohmann::json> Refuse(const Context& ctx, std::string_view text) const;
  void StopLocked(const Context& ctx);
  Result<CommandRequest> BuildRequest(const RegisteredDevice* device, std::string_view mn,
                                      const CommandBody& body) const;
  Result<std::string> RunRequest(const Context& ctx, const CommandRequest& req,
                                 std::string_view device);

  StationOptions options_;  // set by the constructor only
  std::mutex mu_;           // Start and Stop run one at a time
  std::int64_t port = 0;
  std::shared_ptr<TcpServer> server;
  // The decoded configuration the server was started with; set once it
  // listens.
  std::optional<DriverInstance> running_;
  // The application handed to the first Start or Run; never replaced.
  std::atomic<App*> app_{nullptr};
  mutable std::mutex groupMu_;
  std::string groupId_;
};

}  // namespace hj::station
