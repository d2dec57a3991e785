#include "station/model/merge_config.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "station/model/strings.h"

namespace hj::station {

namespace {

std::vector<Tag> MergeTags(const std::vector<Tag>& own, const std::vector<Tag>& table) {
  if (own.empty()) return table;
  std::vector<Tag> out = own;
  std::unordered_set<std::string> seen;
  for (const auto& t : own) seen.insert(t.ID);
  for (const auto& t : table) {
    if (seen.insert(t.ID).second) out.push_back(t);
  }
  return out;
}

}  // namespace

Table mergeConfig(Table config) {
  if (config.Devices.empty()) return config;
  const std::string tableTime = config.Config.Settings.UseServerTime == kServerTime
                                    ? std::string(kServerTime)
                                    : std::string(kDataTime);
  std::vector<Device> merged;
  merged.reserve(config.Devices.size());
  for (const auto& d : config.Devices) {
    Device n;
    n.Id = d.Id;
    n.ModelId = config.Id;
    n.Config.Tags = MergeTags(d.Config.Tags, config.Config.Tags);
    n.Config.Commands = d.Config.Commands;
    std::string_view mn = TrimSpace(d.Config.Settings.CustomId);
    n.Config.Settings.CustomId = mn.empty() ? d.Id : std::string(mn);
    const std::string& own = d.Config.Settings.UseServerTime;
    n.Config.Settings.UseServerTimeFromTable =
        (!own.empty() && own != kUseTableCfg) ? own : tableTime;
    merged.push_back(std::move(n));
  }
  config.Devices = std::move(merged);
  return config;
}

}  // namespace hj::station
