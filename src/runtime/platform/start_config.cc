#include "runtime/platform/start_config.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "runtime/config/config.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::platform {

namespace {

// The runtime's reading of a start configuration: only what the link needs.
struct Instance {
  std::string id;
  std::optional<bool> debug;
  std::string groupId;
  app::TableIndex::Tables tables;
};

Status ReadIdList(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return json::TypeError(v, "devices", "[]Device");
  for (const auto& d : v) {
    std::string id;
    if (!d.is_null()) {
      HJ_RETURN_IF_ERROR(json::ExpectObject(d, "devices"));
      HJ_RETURN_IF_ERROR(json::Get(d, "id", id));
    }
    out.push_back(std::move(id));
  }
  return OkStatus();
}

Result<Instance> ReadInstance(std::string_view raw) {
  HJ_ASSIGN_OR_RETURN(nlohmann::json j, json::Parse(raw));
  Instance in;
  if (j.is_null()) return in;
  HJ_RETURN_IF_ERROR(json::ExpectObject(j, "Instance"));
  HJ_RETURN_IF_ERROR(json::Get(j, "id", in.id));
  HJ_RETURN_IF_ERROR(json::Get(j, "debug", in.debug));
  HJ_RETURN_IF_ERROR(json::Get(j, "groupId", in.groupId));
  const nlohmann::json* tables = json::Member(j, "tables");
  if (tables && !tables->is_null()) {
    if (!tables->is_array()) return json::TypeError(*tables, "tables", "[]Table");
    for (const auto& t : *tables) {
      std::pair<std::string, std::vector<std::string>> entry;
      if (!t.is_null()) {
        HJ_RETURN_IF_ERROR(json::ExpectObject(t, "tables"));
        HJ_RETURN_IF_ERROR(json::Get(t, "id", entry.first));
        if (const nlohmann::json* d = json::Member(t, "devices")) {
          HJ_RETURN_IF_ERROR(ReadIdList(*d, entry.second));
        }
      }
      in.tables.push_back(std::move(entry));
    }
  }
  return in;
}

}  // namespace

Result<Context> ApplyStartConfig(const Context& ctx, std::string_view raw, app::TableIndex& index) {
  HJ_ASSIGN_OR_RETURN(Instance in, ReadInstance(raw));
  if (in.debug) log::SetLevel(*in.debug ? log::DebugLevel : log::InfoLevel);
  if (!in.groupId.empty()) config::SetGroupID(in.groupId);
  // The new maps are built whole and swapped in at once: readers never see
  // them half filled.
  index.Refill(in.tables);
  metrics::M().startConfigsApplied.Inc();
  std::string g = config::GroupID();
  if (g.empty()) return ctx;
  return log::NewGroupContext(ctx, std::move(g));
}

}  // namespace hj::platform
