// Partition choice of the producer by the configured `Balancer`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hj::mq::kafka {

enum class Balancer {
  Hash,           // |int32(FNV-1a(key)) % n|
  CRC32,          // uint32(CRC-32 IEEE(key)) % n
  ReferenceHash,  // (FNV-1a(key) & 0x7fffffff) % n
  RoundRobin,     // consecutive messages of a topic go to 0, 1, ..., n-1, 0, ...
};

// "Hash", "CRC32Balancer", "ReferenceHash", "Murmur2Balancer" (round robin);
// anything else, empty included, is Hash.
Balancer ParseBalancer(std::string_view name);

std::uint32_t Fnv1a32(std::string_view key);
std::uint32_t Crc32Ieee(std::string_view key);

// Partition in [0, partitions) for `key`; `round_robin` is the topic's counter
// (used only by Balancer::RoundRobin). partitions must be positive.
std::int32_t ChoosePartition(Balancer b, std::string_view key, std::int32_t partitions,
                             std::atomic<std::uint64_t>* round_robin);

}  // namespace hj::mq::kafka
