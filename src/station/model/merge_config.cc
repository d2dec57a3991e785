/*
 * Turns a decoded table into devices that carry their own tags, MN and time source. mergeConfig
 * runs the helpers on each device and swaps in the rebuilt list at the end. It must run once per
 * table: the device's UseServerTime is not carried over, so a second pass would take the table's
 * source instead.
 */
#include "station/model/merge_config.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "station/model/strings.h"

namespace hj::station {

std::vector<Tag> MergeTags(const std::vector<Tag>& own, const std::vector<Tag>& table) {
  if (own.empty()) return table;
  std::vector<Tag> out = own;
  std::unordered_set<std::string> seen;
  for (const auto& t : own) seen.insert(t.ID);
  for (const auto& t : table) {
    // The insert also records the id, so repeats within the table are dropped: own [a] and table
    // [b, b, a] give [a, b].
    if (seen.insert(t.ID).second) out.push_back(t);
  }
  return out;
}

std::string TableTimeSource(const Table& table) {
  return table.Config.Settings.UseServerTime == kServerTime ? std::string(kServerTime)
                                                            : std::string(kDataTime);
}

std::string DeviceTimeSource(const Device& device, const std::string& tableTime) {
  const std::string& own = device.Config.Settings.UseServerTime;
  return (!own.empty() && own != kUseTableCfg) ? own : tableTime;
}

std::string DeviceCustomId(const Device& device) {
  std::string_view mn = TrimSpace(device.Config.Settings.CustomId);
  return mn.empty() ? device.Id : std::string(mn);
}

Table mergeConfig(Table config) {
  if (config.Devices.empty()) return config;
  const std::string tableTime = TableTimeSource(config);
  std::vector<Device> merged;
  merged.reserve(config.Devices.size());
  for (const auto& d : config.Devices) {
    Device n;
    n.Id = d.Id;
    n.ModelId = config.Id;
    n.Config.Tags = MergeTags(d.Config.Tags, config.Config.Tags);
    n.Config.Commands = d.Config.Commands;
    n.Config.Settings.CustomId = DeviceCustomId(d);
    n.Config.Settings.UseServerTimeFromTable = DeviceTimeSource(d, tableTime);
    merged.push_back(std::move(n));
  }
  // Replaced only after the loop, because d refers into the old list.
  config.Devices = std::move(merged);
  return config;
}

}  // namespace hj::station
