/*
 * Checks the hashes, the balancer names and the choice of a partition from a key, so that a key
 * keeps going to the same partition.
 */
#include "runtime/mq/kafka/partitioner.h"

#include <gtest/gtest.h>

namespace hj::mq::kafka {
namespace {

TEST(Partitioner, KnownHashValues) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Crc32Ieee(""), 0u);
  EXPECT_EQ(Crc32Ieee("123456789"), 0xcbf43926u);
}

TEST(Partitioner, BalancerNames) {
  EXPECT_EQ(ParseBalancer("Hash"), Balancer::Hash);
  EXPECT_EQ(ParseBalancer("CRC32Balancer"), Balancer::CRC32);
  EXPECT_EQ(ParseBalancer("ReferenceHash"), Balancer::ReferenceHash);
  // This name is recognised but gives round robin, unlike an unknown name, which falls back to
  // Hash.
  EXPECT_EQ(ParseBalancer("Murmur2Balancer"), Balancer::RoundRobin);
  EXPECT_EQ(ParseBalancer(""), Balancer::Hash);
  EXPECT_EQ(ParseBalancer("hash"), Balancer::Hash);  // exact names only
  EXPECT_EQ(ParseBalancer("crc32balancer"), Balancer::Hash);
}

TEST(Partitioner, SignedAndUnsignedForms) {
  // "foobar" hashes to 0xbf9cf968: negative as int32 (-1080231576).
  EXPECT_EQ(ChoosePartition(Balancer::Hash, "foobar", 7, nullptr), 1080231576 % 7);
  EXPECT_EQ(ChoosePartition(Balancer::ReferenceHash, "foobar", 7, nullptr),
            static_cast<int>(0x3f9cf968u % 7));
  EXPECT_EQ(ChoosePartition(Balancer::CRC32, "123456789", 7, nullptr),
            static_cast<int>(0xcbf43926u % 7));
  // Round robin ignores the key and needs this counter; the hashing balancers take a null pointer.
  std::atomic<std::uint64_t> rr{0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ChoosePartition(Balancer::RoundRobin, "k", 3, &rr), i % 3);
}

}  // namespace
}  // namespace hj::mq::kafka
