// What the runtime itself takes from a start configuration before the driver
// sees it: the log level ("debug"), the group ("groupId") and the
// device-to-table index ("tables" with their "devices"). Used by the start
// stream and by the standalone start-up from a file.
#pragma once

#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "runtime/app/table_index.h"

namespace hj::platform {

// Reads `raw` as the runtime's part of a start configuration and applies it:
// "debug" true/false sets the log level to debug/info (absent: unchanged); a
// non-empty "groupId" replaces the group setting; the index is refilled from
// "tables" in one step. Returns `ctx` with the group log field added when
// the group setting is not empty. An unreadable configuration gives the
// decoder's error and changes nothing.
Result<Context> ApplyStartConfig(const Context& ctx, std::string_view raw, app::TableIndex& index);

}  // namespace hj::platform
