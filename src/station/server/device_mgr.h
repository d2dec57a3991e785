// The device registry: which configured devices belong to a station's MN,
// and which station connection stands behind an MN (explicit registrations
// and the connection that most recently delivered data for it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/string_map.h"
#include "station/model/driver_instance.h"
#include "station/server/limits.h"
#include "station/server/station_options.h"

namespace hj {
class App;
}

namespace hj::station {

class TcpClient;
using TcpClientPtr = std::shared_ptr<TcpClient>;

// The tags of a device with, for each, where it takes its value: the CN and
// the packet key PollutantCode + "-" + FieldType. Devices that take their
// table's tags unchanged share one list.
struct TagList {
  struct Match {
    std::string cn;
    std::string key;
  };
  std::vector<Tag> tags;
  std::vector<Match> matches;  // one per tag, in tag order

  static std::shared_ptr<const TagList> Make(std::vector<Tag> tags);
};

// A merged device as the registry keeps it (see mergeConfig): its id, table,
// MN, effective time source, commands and tags.
struct RegisteredDevice {
  std::string Id;
  std::string ModelId;   // the table holding the device
  std::string CustomId;  // the MN
  std::string UseServerTimeFromTable;
  std::vector<Command> Commands;
  std::shared_ptr<const TagList> Tags;

  // The record of a device merged by mergeConfig.
  static RegisteredDevice FromMerged(Device d);
  // The merged devices of a table, built without copying the table's tags
  // into every device that has none of its own (same result as mergeConfig).
  static std::vector<RegisteredDevice> FromTable(const Table& table);
};

using DeviceList = std::vector<const RegisteredDevice*>;

// Lock order: `lock` before `latestLock` whenever both are held. The device
// maps (customMappings, customId2DevsMappings, devices) are filled by the
// constructor and never change, so they are read without a lock.
class DeviceMgr {
 public:
  // Builds the registry from the merged devices (their CustomId is the MN).
  // MNs shared by several devices are logged once at error level through
  // `ctx`, which carries the instance's group.
  static std::shared_ptr<DeviceMgr> NewDeviceMgr(const Context& ctx,
                                                 std::vector<RegisteredDevice> devices);
  static std::shared_ptr<DeviceMgr> NewDeviceMgr(const Context& ctx, std::vector<Device> devices);

  // Every device of the MN in configuration order; null when none. The list
  // lives as long as the registry.
  const DeviceList* GetDevices(std::string_view customId) const;
  // The first device of the MN; null when none.
  const RegisteredDevice* GetDevice(std::string_view customId) const;
  // The device `id` of table `table`; null when none.
  const RegisteredDevice* FindDevice(std::string_view table, std::string_view id) const;
  // The MN of a device (only for the first device of each MN).
  std::optional<std::string> GetCustomId(std::string_view deviceId) const;

  // Records that `cli` serves these MNs (trimmed, empty ones skipped).
  // Fails with "客户端连接为 nil" or "设备列表为空".
  Status Register(const TcpClientPtr& cli, std::span<const std::string_view> customIds);
  // Removes the registrations of these MNs.
  void UnRegister(std::span<const std::string_view> customIds);
  // The connection of an MN: its registration, else its latest reporter;
  // null when none.
  TcpClientPtr GetClient(std::string_view customId) const;
  // The connection of a device, through the MN of the device.
  TcpClientPtr GetClientByDeviceId(std::string_view deviceId) const;
  // Records that `cli` has just delivered data for these MNs (the last
  // reporter wins). Fails with "客户端连接为 nil" or "设备列表为空".
  Status Report(const TcpClientPtr& cli, std::span<const std::string_view> customIds);
  // Changes whenever an MN gets another latest reporter or loses it: a
  // connection that read it before a successful Report of an MN is still
  // that MN's latest reporter while it reads the same.
  std::uint64_t ReportEpoch() const { return reportEpoch_.load(std::memory_order_acquire); }
  // Forgets a connection that has ended: its registrations and the MNs it
  // reported last. Fails with "客户端连接为 nil".
  Status ClearClient(const TcpClientPtr& cli);

 private:
  DeviceMgr() = default;

  mutable std::shared_mutex lock;               // guards deviceClients, clientDevices
  mutable std::shared_mutex latestLock;         // guards latestReport, reportedBy
  StringMap<std::string> customMappings;        // device id -> MN (first device of each MN)
  StringMap<DeviceList> customId2DevsMappings;  // MN -> every device of the MN
  StringMap<const RegisteredDevice*> devices;   // MN -> first device
  StringMap<TcpClientPtr> deviceClients;        // MN -> registered connection
  std::unordered_map<TcpClientPtr, StringSet> clientDevices;  // connection -> registered MNs
  StringMap<TcpClientPtr> latestReport;                       // MN -> last connection with data
  // The other way round: the MNs each connection is the latest reporter of,
  // so that a closing connection is taken out without a walk over every MN.
  // A connection is listed only while latestReport holds it.
  std::unordered_map<const TcpClient*, StringSet> reportedBy;
  std::atomic<std::uint64_t> reportEpoch_{0};  // changed under latestLock

  std::vector<RegisteredDevice> store_;  // the device records the maps point into
};

// The one record shared by all connections of a TCP server: the registry,
// the application that publishes their points, the connections' limits,
// and the answer and retransmission settings.
struct ClientContext {
  std::shared_ptr<DeviceMgr> deviceMgr;
  App* app = nullptr;
  ConnectionLimits limits;
  StationOptions options;
};

}  // namespace hj::station
