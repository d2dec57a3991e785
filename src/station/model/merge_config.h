// Folding a table's defaults into each of its devices.
#pragma once

#include "station/model/driver_instance.h"

namespace hj::station {

// The table with each device rebuilt from its own configuration and the
// table's defaults: tags merged by id (the device's own first, then table
// tags with ids not seen yet; all table tags when the device has none),
// commands of the device only, the MN trimmed (the device id when blank), the
// effective time source in UseServerTimeFromTable, and ModelId set to the
// table id. A table without devices comes back unchanged.
Table mergeConfig(Table config);

}  // namespace hj::station
