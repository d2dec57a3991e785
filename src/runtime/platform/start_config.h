// The runtime's own reading of a start configuration: what the link needs
// before the driver sees the document (debug switch, group, device-to-table
// maps). Used by the start stream and by standalone mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "runtime/app/table_index.h"

namespace hj::platform {

struct Instance {
  std::string id;
  std::optional<bool> debug;
  std::string groupId;
  app::TableIndex::Tables tables;
};

// Decodes the members of a start configuration that the runtime reads.
Result<Instance> ReadInstance(std::string_view raw);

// Applies a decoded start configuration: "debug" switches the log level, a
// non-empty "groupId" replaces the group setting, and the device-to-table
// maps are refilled. Returns `ctx` with the group field added when the group
// setting is not empty.
Context ApplyInstance(const Context& ctx, const Instance& in, app::TableIndex& index);

// ReadInstance then ApplyInstance; on a decode error nothing changes.
Result<Context> ApplyStartConfig(const Context& ctx, std::string_view raw,
                                 app::TableIndex& index);

}  // namespace hj::platform
