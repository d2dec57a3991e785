// The three forms of the HJ 212 CRC16, kept apart so that tests can check the
// fast one against the reference loop. CalCrc (hj212.h) uses Folded.
#pragma once

#include <cstdint>
#include <string_view>

namespace hj::protocol::crc {

// Reference: per byte reg = (reg >> 8) ^ b, then eight shift/XOR-0xA001 steps.
std::uint32_t Bitwise(std::string_view data);
// One table lookup per byte.
std::uint32_t Bytewise(std::string_view data);
// Sixteen bytes per step with independent lookups.
std::uint32_t Folded(std::string_view data);

}  // namespace hj::protocol::crc
