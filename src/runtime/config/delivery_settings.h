// Range checks of the delivery settings (mq.*, outbox.*), run at start: a
// value outside its range is refused with a message naming the setting
// rather than silently changed.
#pragma once

#include "common/error.h"
#include "runtime/config/config.h"

namespace hj::config {

// The first setting out of range, as "配置错误: <key>=<value> <rule>"; ok
// when all are in range.
Status CheckDeliverySettings(const Config& c);

}  // namespace hj::config
