// The runtime application: the `App` that every driver receives. It publishes
// data points, warnings, recoveries and driver log lines on the message queue
// and forwards events, run logs and record requests to the platform link.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app/platform_requests.h"
#include "runtime/app/table_index.h"
#include "runtime/app/value_cache.h"
#include "runtime/contract/driver.h"
#include "runtime/mq/mq.h"
#include "runtime/outbox/outbox.h"

namespace hj::app {

class Application : public hj::App {
 public:
  // `mq` is the connected message queue, `clean` its release action (run by
  // Start at shutdown), `index` the device-to-table index that the platform
  // link refills from every start configuration.
  Application(std::shared_ptr<mq::MQ> mq, mq::Cleanup clean, std::shared_ptr<TableIndex> index);

  // ---- App
  Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                    nlohmann::json& out) override;
  // The setting `project`.
  std::string GetProjectId() override;
  void LogDebug(const std::string& table, const std::string& id,
                const nlohmann::json& msg) override;
  void LogError(const std::string& table, const std::string& id,
                const nlohmann::json& msg) override;
  void LogInfo(const std::string& table, const std::string& id, const nlohmann::json& msg) override;
  void LogWarn(const std::string& table, const std::string& id, const nlohmann::json& msg) override;
  Status RunLog(const Context& ctx, const hj::Log& l) override;
  // The lifecycle: runs the platform link and the driver until a signal.
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  Status UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                         const std::map<std::string, nlohmann::json>& fields) override;
  Status WriteEvent(const Context& ctx, const Event& e) override;
  // Converts the point's values by their tags and publishes one message on
  // "data"/project/table/device: appends it to the outbox when there is one
  // (success means the message is in it), otherwise publishes it at once.
  // `ctx` only gives log fields.
  Status WritePoints(const Context& ctx, const Point& p) override;
  // Ids travel only through the outbox: to a transport that carries them,
  // or into its spool (which a later run may send through another one).
  bool WantsMessageIds() const override {
    return outbox_ && (outbox_->HasSpool() || (mq && mq->CarriesMessageIds()));
  }
  Status WriteWarning(const Context& ctx, const Warn& w) override;
  Status WriteWarningRecovery(const Context& ctx, const std::string& tableId,
                              const std::string& dataId, const WarnRecovery& w) override;

  // Publishes a driver log line on "logs"/topic; failures are ignored.
  void Log(const std::string& topic, const nlohmann::json& msg);

  // ---- wiring
  // Installs the platform link's requests (may be replaced; read safely).
  void SetPlatform(std::shared_ptr<PlatformRequests> cli);
  // Routes data points through `box` (set before the driver starts).
  void SetOutbox(std::shared_ptr<outbox::Outbox> box) { outbox_ = std::move(box); }
  const std::shared_ptr<outbox::Outbox>& Outbox() const { return outbox_; }
  std::shared_ptr<PlatformRequests> Platform() const { return cli.load(); }
  const std::shared_ptr<mq::MQ>& MQ() const { return mq; }
  const mq::Cleanup& Cleanup() const { return clean; }
  const std::shared_ptr<TableIndex>& Index() const { return index; }
  ValueCache& CacheValue() { return cacheValue; }

 private:
  // The table of a warning or point that names none; the error texts of a
  // missing or ambiguous entry.
  Result<std::string> resolveTable(const std::string& deviceId) const;
  void publishLog(const char* level, const std::string& table, const std::string& id,
                  const nlohmann::json& msg);

  std::shared_ptr<mq::MQ> mq;
  mq::Cleanup clean;
  std::shared_ptr<outbox::Outbox> outbox_;
  ValueCache cacheValue;
  std::shared_ptr<TableIndex> index;
  std::atomic<std::shared_ptr<PlatformRequests>> cli;
};

}  // namespace hj::app
