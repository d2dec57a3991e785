#include "runtime/mq/kafka/partitioner.h"

#include <zlib.h>

namespace hj::mq::kafka {

Balancer ParseBalancer(std::string_view name) {
  if (name == "CRC32Balancer") return Balancer::CRC32;
  if (name == "ReferenceHash") return Balancer::ReferenceHash;
  if (name == "Murmur2Balancer") return Balancer::RoundRobin;
  return Balancer::Hash;
}

std::uint32_t Fnv1a32(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t Crc32Ieee(std::string_view key) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!key.empty()) {
    const uInt n = key.size() > 0x40000000u ? 0x40000000u : static_cast<uInt>(key.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(key.data()), n);
    key.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::int32_t ChoosePartition(Balancer b, std::string_view key, std::int32_t partitions,
                             std::atomic<std::uint64_t>* round_robin) {
  switch (b) {
    case Balancer::Hash: {
      const std::int32_t p = static_cast<std::int32_t>(Fnv1a32(key)) % partitions;
      return p < 0 ? -p : p;
    }
    case Balancer::CRC32:
      return static_cast<std::int32_t>(Crc32Ieee(key) % static_cast<std::uint32_t>(partitions));
    case Balancer::ReferenceHash:
      return static_cast<std::int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
    case Balancer::RoundRobin: {
      if (round_robin == nullptr) return 0;
      const std::uint64_t n = round_robin->fetch_add(1, std::memory_order_relaxed);
      return static_cast<std::int32_t>(n % static_cast<std::uint64_t>(partitions));
    }
  }
  return 0;
}

}  // namespace hj::mq::kafka
