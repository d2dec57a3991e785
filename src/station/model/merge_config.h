// Folding a table's defaults into each of its devices.
#pragma once

#include <string>
#include <vector>

#include "station/model/driver_instance.h"

namespace hj::station {

// The table with each device rebuilt from its own configuration and the
// table's defaults: tags merged by id (the device's own first, then table
// tags with ids not seen yet; all table tags when the device has none),
// commands of the device only, the MN trimmed (the device id when blank), the
// effective time source in UseServerTimeFromTable, and ModelId set to the
// table id. A table without devices comes back unchanged.
Table mergeConfig(Table config);

// The steps of mergeConfig for one device, for callers that keep the
// table's tags once instead of copying them into every device.

// "serverTime" when the table's useServerTime is exactly that, else "dataTime".
std::string TableTimeSource(const Table& table);
// The device's own time source unless empty or "useTableCfg", else the table's.
std::string DeviceTimeSource(const Device& device, const std::string& tableTime);
// The device's customID without surrounding white space, or its id when blank.
std::string DeviceCustomId(const Device& device);
// The device's own tags followed by the table tags whose ids are not taken
// yet; `table` as it is when the device has no tags.
std::vector<Tag> MergeTags(const std::vector<Tag>& own, const std::vector<Tag>& table);

}  // namespace hj::station
