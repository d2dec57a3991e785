// MQTT-style topic filter of a Kafka subscription, matched against
// "<topic>/<key>" of every received message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hj::mq::kafka {

// Every character of the filter is literal except "+" (one or more
// characters other than "/", i.e. one level) and "#" (any rest, also empty).
// So data/+/+/+ matches data/P/T/D but not data/P/T, and data/# matches
// data/x and data/ but not data. Built once per subscription.
class TopicFilter {
 public:
  explicit TopicFilter(std::string_view filter);
  bool Match(std::string_view topic) const;

 private:
  enum class Kind : unsigned char { Char, NotSlash, NotSlashRun, AnyRun };
  struct Elem {
    Kind kind;
    char c;
  };
  std::vector<Elem> elems_;
};

// The whole topic matches the filter.
inline bool mqttMatch(std::string_view filter, std::string_view topic) {
  return TopicFilter(filter).Match(topic);
}

}  // namespace hj::mq::kafka
