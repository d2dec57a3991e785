// The idempotency id of a point built from a station's frame.
#pragma once

#include <string>
#include <string_view>

namespace hj::station {

// 32 lower-case hex digits (128 bits of SHA-256) over the station's MN, the
// frame's CN and its data area as received (from "CP=&&" to the closing
// "&&"), and the device id. What the station measured decides it: the same
// reading sent again (a new QN, another Flag, a 2025 re-upload with RF=1,
// to another driver behind a load balancer) gets the same id; another
// reading, another CN or another device a different one.
std::string PointMessageId(std::string_view mn, std::string_view cn, std::string_view frame,
                           std::string_view device);
// The same into `id` (its capacity reused); empty when hashing fails.
void PointMessageIdInto(std::string& id, std::string_view mn, std::string_view cn,
                        std::string_view frame, std::string_view device);

}  // namespace hj::station
