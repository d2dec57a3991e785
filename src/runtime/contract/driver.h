// The contract between a driver and the runtime: `Driver` (implemented by a
// driver, called by the runtime) and `App` (implemented by the runtime, called
// by a driver), and the records that cross them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "runtime/contract/any.h"
#include "runtime/contract/tag.h"

namespace hj {

// One value of a point: the tag definition and the dynamically typed value.
struct Field {
  hj::Tag Tag;
  Any Value;
};

// The values of several tags of one device at one moment.
struct Point {
  std::string Table;  // may be empty: the runtime resolves it
  std::string ID;     // device id
  std::string CID;
  std::vector<Field> Fields;
  std::int64_t UnixTime = 0;  // ms since the epoch; 0: now
  // Carried unchanged into the message: absent is written as null, an empty
  // map as {}.
  std::optional<std::map<std::string, std::string>> FieldTypes;
  // Idempotency id of the reading (the same reading gets the same id from
  // any driver and at any retransmission); sent as message metadata where
  // the transport carries it, never in the message. Empty: none.
  std::string MessageId;
};

// One command for one device. `Cmd` is the JSON member "command".
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Cmd;  // raw bytes as the platform sent them
};

// One command for several devices of a table.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Cmd;  // raw bytes
};

// Headers of an HTTP-proxy request: name to ordered values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// A point in time with the UTC offset of the zone it was taken in.
struct ZonedTime {
  std::int64_t unixNanos = 0;
  std::int32_t utcOffsetSeconds = 0;
};

// A tag with a value, as reported in warnings.
struct WarnTag {
  hj::Tag Tag;
  nlohmann::json Value;
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;  // "type"
  std::string Processed;
  std::optional<ZonedTime> Time;  // absent: now
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<ZonedTime> Time;  // "recoveryTime"; absent: now
  std::vector<WarnTag> Fields;    // "recoveryFields"
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
};

// Payload of an event ("table", "id", "eventId", "time", "data").
struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  std::int64_t UnixTime = 0;
  nlohmann::json Data;
};

// The run log of one command ("serialNo", "status", "time", "desc").
struct Log {
  std::string SerialNo;
  std::string Status;
  std::int64_t UnixTime = 0;
  std::string Desc;
};

class Driver;

// Implemented by the runtime; every operation may be called from any thread.
class App {
 public:
  virtual ~App() = default;
  // Fetches a record of a table from the platform into `out`.
  virtual Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                            nlohmann::json& out) = 0;
  virtual std::string GetProjectId() = 0;
  virtual void LogDebug(const std::string& table, const std::string& id,
                        const nlohmann::json& msg) = 0;
  virtual void LogError(const std::string& table, const std::string& id,
                        const nlohmann::json& msg) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id,
                       const nlohmann::json& msg) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id,
                       const nlohmann::json& msg) = 0;
  virtual Status RunLog(const Context& ctx, const hj::Log& l) = 0;
  // Runs the driver until a signal ends the process; never returns.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual Status UpdateTableData(const Context& ctx, const std::string& table,
                                 const std::string& id,
                                 const std::map<std::string, nlohmann::json>& fields) = 0;
  virtual Status WriteEvent(const Context& ctx, const Event& e) = 0;
  virtual Status WritePoints(const Context& ctx, const Point& p) = 0;
  // False when nothing reads a point's MessageId (a transport without a
  // field for it and no spool to keep it): the driver may leave it empty
  // and save computing it.
  virtual bool WantsMessageIds() const { return true; }
  virtual Status WriteWarning(const Context& ctx, const Warn& w) = 0;
  virtual Status WriteWarningRecovery(const Context& ctx, const std::string& tableId,
                                      const std::string& dataId, const WarnRecovery& w) = 0;
};

// Implemented by a driver; the runtime calls these from any thread, the
// command operations concurrently with each other and with Start.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<nlohmann::json> BatchRun(const Context& ctx, App& app,
                                          const BatchCommand& cmd) = 0;
  virtual Result<nlohmann::json> Debug(const Context& ctx, App& app, std::string_view raw) = 0;
  virtual Result<nlohmann::json> HttpProxy(const Context& ctx, App& app, const std::string& reqType,
                                           const HeaderMap& headers, std::string_view body) = 0;
  virtual Result<nlohmann::json> Run(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  virtual Status Start(const Context& ctx, App& app, std::string_view startConfig) = 0;
  virtual Status Stop(const Context& ctx, App& app) = 0;
  virtual Result<nlohmann::json> WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
};

}  // namespace hj
