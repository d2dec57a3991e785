#include "runtime/platform/start_config.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "runtime/config/config.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::platform {

namespace {

// The runtime's reading of a start configuration: only what the link needs.
// Read with the record rules of common/json_read.h, like the driver's own
// reading of the same document.
struct DeviceRef {
  std::string id;
};

struct TableRef {
  std::string id;
  std::vector<DeviceRef> devices;
};

struct Instance {
  std::string id;
  std::optional<bool> debug;
  std::string groupId;
  std::vector<TableRef> tables;
};

Status Decode(const json::Value& v, std::string_view field, DeviceRef& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "Device");
  return json::Get(v, "id", out.id);
}

Status Decode(const json::Value& v, std::string_view field, TableRef& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "Table");
  HJ_RETURN_IF_ERROR(json::Get(v, "id", out.id));
  return json::Get(v, "devices", out.devices);
}

Result<Instance> ReadInstance(std::string_view raw) {
  HJ_ASSIGN_OR_RETURN(json::Value j, json::Parse(raw));
  Instance in;
  if (j.is_null()) return in;
  HJ_RETURN_IF_ERROR(json::ExpectObject(j, "Instance"));
  HJ_RETURN_IF_ERROR(json::Get(j, "id", in.id));
  HJ_RETURN_IF_ERROR(json::Get(j, "debug", in.debug));
  HJ_RETURN_IF_ERROR(json::Get(j, "groupId", in.groupId));
  HJ_RETURN_IF_ERROR(json::Get(j, "tables", in.tables));
  return in;
}

}  // namespace

Result<Context> ApplyStartConfig(const Context& ctx, std::string_view raw, app::TableIndex& index) {
  HJ_ASSIGN_OR_RETURN(Instance in, ReadInstance(raw));
  if (in.debug) log::SetLevel(*in.debug ? log::DebugLevel : log::InfoLevel);
  if (!in.groupId.empty()) config::SetGroupID(in.groupId);
  // The new maps are built whole and swapped in at once: readers never see
  // them half filled.
  app::TableIndex::Tables tables;
  tables.reserve(in.tables.size());
  for (auto& t : in.tables) {
    std::vector<std::string> ids;
    ids.reserve(t.devices.size());
    for (auto& d : t.devices) ids.push_back(std::move(d.id));
    tables.emplace_back(std::move(t.id), std::move(ids));
  }
  index.Refill(tables);
  metrics::M().startConfigsApplied.Inc();
  std::string g = config::GroupID();
  if (g.empty()) return ctx;
  return log::NewGroupContext(ctx, std::move(g));
}

}  // namespace hj::platform
