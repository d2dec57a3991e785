// The station driver's reading of the start configuration: instance settings,
// device tables with their defaults, devices with their own tags, commands
// and settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_read.h"
#include "runtime/contract/tag.h"

namespace hj::station {

// Per-connection buffer limit used when the configuration gives none.
inline constexpr std::int64_t DefaultBufferSize = 4096;
// Port used when the configuration gives none.
inline constexpr std::int64_t DefaultPort = 10212;

// The time-source words of the settings.
inline constexpr std::string_view kServerTime = "serverTime";
inline constexpr std::string_view kDataTime = "dataTime";
inline constexpr std::string_view kUseTableCfg = "useTableCfg";

struct InstanceSettings {
  std::int64_t Port = 0;        // "port"; 0: DefaultPort
  std::int64_t BufferSize = 0;  // "bufferSize"; 0 or less: DefaultBufferSize

  bool operator==(const InstanceSettings&) const = default;
};

struct InstanceConfig {
  InstanceSettings Settings;  // "settings"

  bool operator==(const InstanceConfig&) const = default;
};

// A data point of a device: the runtime tag ("id", "name", "tagValue",
// "fixed", "mod", "range") and where its value stands in a packet.
struct Tag : hj::Tag {
  std::string CN;             // "CN": 命令编号, "up" + CN digits, e.g. up2011
  std::string PollutantCode;  // "pollutantCode": 污染物因子, e.g. a01012
  std::string FieldType;      // "fieldType": 字段类型, e.g. Rtd, Flag

  bool operator==(const Tag&) const = default;
};

struct Op {
  std::string Value;  // "value"

  bool operator==(const Op&) const = default;
};

// A configured command; carried with its device, never executed.
struct Command {
  std::string Id;                                // "id": 用于确认消息
  std::string Name;                              // "name"
  std::vector<Op> Ops;                           // "ops"
  std::map<std::string, nlohmann::json> Params;  // "params"

  bool operator==(const Command&) const = default;
};

// Table settings.
struct Settings {
  std::string UseServerTime;  // "useServerTime": "serverTime" or anything else

  bool operator==(const Settings&) const = default;
};

// A table's defaults for its devices.
struct Config {
  std::vector<Tag> Tags;          // "tags": 数据点列表
  std::vector<Command> Commands;  // "commands": 指令列表
  station::Settings Settings;     // "settings": 驱动配置

  bool operator==(const Config&) const = default;
};

struct DeviceSettings {
  std::string CustomId;       // "customID": the station's MN
  std::string UseServerTime;  // "useServerTime": "useTableCfg"/empty follow the table
  // "useServerTimeFromTable": the effective time source, set by mergeConfig.
  std::string UseServerTimeFromTable;

  bool operator==(const DeviceSettings&) const = default;
};

struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags": 数据点列表
  std::vector<Command> Commands;  // "commands": 指令列表
  DeviceSettings Settings;        // "settings": 驱动配置

  bool operator==(const DeviceConfig&) const = default;
};

struct Device {
  std::string Id;        // "id"
  std::string Name;      // "name"
  DeviceConfig Config;   // "device"
  std::string DriverId;  // not in JSON
  std::string ModelId;   // not in JSON; the id of the table holding the device

  bool operator==(const Device&) const = default;
};

struct Table {
  std::string Id;               // "id"
  station::Config Config;       // "device"
  std::vector<Device> Devices;  // "devices"

  bool operator==(const Table&) const = default;
};

// The start configuration.
struct DriverInstance {
  std::string ID;             // "id"
  std::string Name;           // "name"
  std::string GroupId;        // "groupId"
  std::string RunMode;        // "runMode"
  std::string DriverType;     // "driverType"
  InstanceConfig Config;      // "device"
  std::vector<Table> Tables;  // "tables"

  bool operator==(const DriverInstance&) const = default;
};

// Record decoders (found by argument-dependent lookup from the generic list
// and map readers of common/json_read.h). Member names match exactly first,
// else without regard to letter case; every matching member is applied in
// document order (the last occurrence wins, a wrong-typed one fails); unknown
// members are ignored; null or missing members leave the target as it is; a
// member of the wrong JSON type fails the whole decode.
Status Decode(const json::Value& v, std::string_view field, InstanceSettings& out);
Status Decode(const json::Value& v, std::string_view field, InstanceConfig& out);
Status Decode(const json::Value& v, std::string_view field, Tag& out);
Status Decode(const json::Value& v, std::string_view field, Op& out);
Status Decode(const json::Value& v, std::string_view field, Command& out);
Status Decode(const json::Value& v, std::string_view field, Settings& out);
Status Decode(const json::Value& v, std::string_view field, Config& out);
Status Decode(const json::Value& v, std::string_view field, DeviceSettings& out);
Status Decode(const json::Value& v, std::string_view field, DeviceConfig& out);
Status Decode(const json::Value& v, std::string_view field, Device& out);
Status Decode(const json::Value& v, std::string_view field, Table& out);
Status Decode(const json::Value& v, std::string_view field, DriverInstance& out);

// Parses `text` as JSON (json::Parse: lone surrogates become U+FFFD, numbers
// beyond the double range are fine where nothing reads them) and decodes it
// as a start configuration. A JSON null decodes to an empty configuration.
Result<DriverInstance> DecodeDriverInstance(std::string_view text);

}  // namespace hj::station
