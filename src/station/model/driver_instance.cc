/*
 * Turns the JSON text of a start configuration into nested structs, from the whole document down
 * to single tags and ops. DecodeDriverInstance parses the text and hands the root to the outermost
 * decoder; each decoder first checks the kind of value it got, then passes its members to Get,
 * which leads on to the decoder of the member's type. The first error ends the decode and travels
 * back up through the levels. Tables and devices are not merged here.
 */
#include "station/model/driver_instance.h"

#include "common/json_read.h"
#include "runtime/convert/tag_json.h"

namespace hj::station {

using json::Get;

namespace {
// Null decodes nothing; anything but an object is a type error.
Status ObjectOrNull(const json::Value& v, std::string_view field, std::string_view type,
                    bool& isNull) {
  // Set before the check because null and an object both return OK, and the caller has to tell
  // them apart.
  isNull = v.is_null();
  if (isNull || v.is_object()) return OkStatus();
  return json::TypeError(v, field, type);
}
}  // namespace

// The returns leave the decoder that uses the macro: with an error for a wrong type, with OK for
// null. The lines after it can therefore rely on v being an object.
#define HJ_OBJECT_OR_RETURN(v, field, type)                    \
  do {                                                         \
    bool isNull_ = false;                                      \
    HJ_RETURN_IF_ERROR(ObjectOrNull(v, field, type, isNull_)); \
    if (isNull_) return OkStatus();                            \
  } while (0)

Status Decode(const json::Value& v, std::string_view field, InstanceSettings& out) {
  HJ_OBJECT_OR_RETURN(v, field, "InstanceSettings");
  // No default is filled in here: a missing port stays 0, not 10212, so users of the settings must
  // apply DefaultPort themselves.
  HJ_RETURN_IF_ERROR(Get(v, "port", out.Port));
  HJ_RETURN_IF_ERROR(Get(v, "bufferSize", out.BufferSize));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, InstanceConfig& out) {
  HJ_OBJECT_OR_RETURN(v, field, "InstanceConfig");
  return Get(v, "settings", out.Settings);
}

Status Decode(const json::Value& v, std::string_view field, Tag& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Tag");
  // The same object fills the inherited fields here and the station fields below. Passing plain
  // out to an unqualified Decode would choose this very overload and recurse without end.
  HJ_RETURN_IF_ERROR(hj::Decode(v, field, static_cast<hj::Tag&>(out)));
  HJ_RETURN_IF_ERROR(Get(v, "CN", out.CN));
  HJ_RETURN_IF_ERROR(Get(v, "pollutantCode", out.PollutantCode));
  HJ_RETURN_IF_ERROR(Get(v, "fieldType", out.FieldType));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, Op& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Op");
  return Get(v, "value", out.Value);
}

Status Decode(const json::Value& v, std::string_view field, Command& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Command");
  HJ_RETURN_IF_ERROR(Get(v, "id", out.Id));
  HJ_RETURN_IF_ERROR(Get(v, "name", out.Name));
  HJ_RETURN_IF_ERROR(Get(v, "ops", out.Ops));
  // Params hold any JSON values, kept as they are; of a name given twice in
  // one object the last wins.
  return json::ForEachMember(v, "params", [&](const json::Value& params) -> Status {
    if (params.is_null()) return OkStatus();
    if (!params.is_object()) return json::TypeError(params, "params", "map[string]interface {}");
    // The map is not cleared first, so a second params object adds to the first: {"a":1} followed
    // by {"b":2} leaves both a and b.
    for (const auto& [key, val] : params.get_ref<const json::Value::object_t&>())
      HJ_RETURN_IF_ERROR(json::Decode(val, "params", out.Params[key]));
    return OkStatus();
  });
}

Status Decode(const json::Value& v, std::string_view field, Settings& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Settings");
  return Get(v, "useServerTime", out.UseServerTime);
}

Status Decode(const json::Value& v, std::string_view field, Config& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Config");
  HJ_RETURN_IF_ERROR(Get(v, "tags", out.Tags));
  HJ_RETURN_IF_ERROR(Get(v, "commands", out.Commands));
  HJ_RETURN_IF_ERROR(Get(v, "settings", out.Settings));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, DeviceSettings& out) {
  HJ_OBJECT_OR_RETURN(v, field, "DeviceSettings");
  HJ_RETURN_IF_ERROR(Get(v, "customID", out.CustomId));
  HJ_RETURN_IF_ERROR(Get(v, "useServerTime", out.UseServerTime));
  // mergeConfig does not use the value read here; it works the source out from useServerTime and
  // the table.
  HJ_RETURN_IF_ERROR(Get(v, "useServerTimeFromTable", out.UseServerTimeFromTable));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, DeviceConfig& out) {
  HJ_OBJECT_OR_RETURN(v, field, "DeviceConfig");
  HJ_RETURN_IF_ERROR(Get(v, "tags", out.Tags));
  HJ_RETURN_IF_ERROR(Get(v, "commands", out.Commands));
  HJ_RETURN_IF_ERROR(Get(v, "settings", out.Settings));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, Device& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Device");
  HJ_RETURN_IF_ERROR(Get(v, "id", out.Id));
  HJ_RETURN_IF_ERROR(Get(v, "name", out.Name));
  HJ_RETURN_IF_ERROR(Get(v, "device", out.Config));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, Table& out) {
  HJ_OBJECT_OR_RETURN(v, field, "Table");
  HJ_RETURN_IF_ERROR(Get(v, "id", out.Id));
  // On a table, "device" holds the defaults for its devices; inside an entry of "devices" the same
  // key holds that device's own configuration.
  HJ_RETURN_IF_ERROR(Get(v, "device", out.Config));
  HJ_RETURN_IF_ERROR(Get(v, "devices", out.Devices));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, DriverInstance& out) {
  HJ_OBJECT_OR_RETURN(v, field, "DriverInstance");
  HJ_RETURN_IF_ERROR(Get(v, "id", out.ID));
  HJ_RETURN_IF_ERROR(Get(v, "name", out.Name));
  HJ_RETURN_IF_ERROR(Get(v, "groupId", out.GroupId));
  HJ_RETURN_IF_ERROR(Get(v, "runMode", out.RunMode));
  HJ_RETURN_IF_ERROR(Get(v, "driverType", out.DriverType));
  HJ_RETURN_IF_ERROR(Get(v, "device", out.Config));
  HJ_RETURN_IF_ERROR(Get(v, "tables", out.Tables));
  return OkStatus();
}

#undef HJ_OBJECT_OR_RETURN

Result<DriverInstance> DecodeDriverInstance(std::string_view text) {
  HJ_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  DriverInstance out;
  // A failing member leaves the fields before it already filled, but out is local, so the caller
  // gets a complete decode or just the error.
  HJ_RETURN_IF_ERROR(Decode(doc, "DriverInstance", out));
  return out;
}

}  // namespace hj::station
