#include "runtime/app/value_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace hj::app {
namespace {

// Tags stored and read back in the order they came, in another order, and
// in a changing order, on devices below and above the size at which a
// device starts keeping an index: every tag finds its own value.
TEST(ValueCache, EveryTagKeepsItsValueWhateverTheOrder) {
  for (int tags : {1, 5, 31, 32, 33, 200}) {
    ValueCache cache;
    ValueCache::Device& d = cache.Of("t", "dev" + std::to_string(tags));
    std::vector<std::string> names;
    for (int i = 0; i < tags; ++i) names.push_back("a" + std::to_string(1000 + i));
    std::mt19937 rng(static_cast<unsigned>(tags));
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> order = names;
      if (round >= 2) std::shuffle(order.begin(), order.end(), rng);
      std::size_t hint = 0;
      for (const std::string& n : order) {
        const std::optional<double> before = d.Load(n, hint);
        if (round == 0)
          EXPECT_FALSE(before) << n;
        else
          EXPECT_EQ(before, std::stod(n.substr(1)) + round - 1) << tags << " " << n;
        d.Store(n, std::stod(n.substr(1)) + round, hint);
      }
    }
    EXPECT_EQ(cache.Size(), static_cast<std::size_t>(tags));
    EXPECT_EQ(cache.Load("t", "dev" + std::to_string(tags), names.back()),
              std::stod(names.back().substr(1)) + 3);
  }
}

// Devices are told apart by table and id together, however the ids are cut.
TEST(ValueCache, DevicesAreKeyedByTableAndIdTogether) {
  ValueCache cache;
  std::size_t h = 0;
  cache.Of("a__b", "c").Store("v", 1, h);
  h = 0;
  cache.Of("a", "b__c").Store("v", 2, h);
  EXPECT_EQ(&cache.Of("a__b", "c"), &cache.Of("a__b", "c"));
  EXPECT_EQ(cache.Load("a__b", "c", "v"), 1.0);
  EXPECT_EQ(cache.Load("a", "b__c", "v"), 2.0);
  EXPECT_FALSE(cache.Load("a", "b", "v"));
  EXPECT_FALSE(cache.Load("a__b", "c", "w"));
}

// A thread's memo of where devices are gives each cache its own devices:
// a new cache at the address of an old one starts empty, and more devices
// than the memo has places, seen from another thread too, keep their values.
TEST(ValueCache, EachCacheGivesItsOwnDevicesToEveryThread) {
  for (int round = 0; round < 3; ++round) {
    ValueCache cache;  // the same place on the stack each round
    std::size_t h = 0;
    EXPECT_FALSE(cache.Of("t", "d").Load("v", h)) << round;
    h = 0;
    cache.Of("t", "d").Store("v", round, h);
  }
  ValueCache cache;
  constexpr int kDevices = 5000;
  for (int i = 0; i < kDevices; ++i) {
    std::size_t h = 0;
    cache.Of("t", "d" + std::to_string(i)).Store("v", i, h);
  }
  auto check = [&cache] {
    int wrong = 0;
    for (int i = 0; i < kDevices; ++i) {
      std::size_t h = 0;
      if (cache.Of("t", "d" + std::to_string(i)).Load("v", h) != double(i)) ++wrong;
    }
    return wrong;
  };
  EXPECT_EQ(check(), 0);
  int other = -1;
  std::thread([&] { other = check(); }).join();
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace hj::app
