/*
 * Generates two hundred identifiers and checks that each has the lowercase version 4 UUID layout
 * and that none repeats, as a set would drop duplicates.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "station/server/uuid.h"

namespace hj::station {
namespace {

TEST(NewRandomUUID, Version4TextForm) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(id.value(), form)) << id.value();
    seen.insert(id.value());
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace hj::station
