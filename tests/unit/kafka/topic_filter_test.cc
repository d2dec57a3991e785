#include "runtime/mq/kafka/topic_filter.h"

#include <gtest/gtest.h>

namespace hj::mq::kafka {
namespace {

TEST(TopicFilter, MqttWildcardsAndLiteralCharacters) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"data/+/+/+", "data/P/T/D", true},
      {"data/+/+/+", "data/P/T", false},
      {"data/+/+/+", "data/P/T/D/E", false},
      {"data/+/+/+", "data/P//D", false},  // "+" is one non-empty level
      {"data/#", "data/x", true},
      {"data/#", "data/x/y/z", true},
      {"data/#", "data/", true},  // "#" may be empty...
      {"data/#", "data", false},  // ...but the "/" before it is needed
      {"#", "anything/at/all", true},
      {"data/P/T/D", "data/P/T/D", true},
      {"data/P/T/D", "data/P/T/Dx", false},
      // Characters of regular expressions are plain characters here.
      {"data/p.1/#", "data/p.1/x", true},
      {"data/p.1/#", "data/px1/x", false},
      {"a(b)|c/+", "a(b)|c/x", true},
      {"a*/x", "aaa/x", false},
      {"a*/x", "a*/x", true},
      {"[ab]/+", "a/x", false},
      {"x?/+", "x/y", false},
      {"^$/+", "^$/y", true},
      {"data/+/T/#", "data/P/T/D/E", true},
      {"data/+/T/#", "data/P/U/D", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicFilter(c.filter).Match(c.topic), c.match) << c.filter << " vs " << c.topic;
    EXPECT_EQ(mqttMatch(c.filter, c.topic), c.match);
  }
}

TEST(TopicFilter, LongTopicsStayLinear) {
  // A pathological mix of runs must not backtrack exponentially.
  TopicFilter f("#a#a#a#a#a#a#a#a#a#a#b");
  std::string topic(20000, 'a');
  EXPECT_FALSE(f.Match(topic));
  topic.push_back('b');
  EXPECT_TRUE(f.Match(topic));
}

}  // namespace
}  // namespace hj::mq::kafka
