#include "runtime/mq/mq.h"

namespace hj::mq {

std::vector<std::string> splitN(std::string_view topic, char sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) + 1 < n) {
    size_t pos = topic.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(topic.substr(start, pos - start));
    start = pos + 1;
  }
  out.emplace_back(topic.substr(start));
  return out;
}

std::string JoinParts(const TopicParts& parts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s.append(sep);
    s += parts[i];
  }
  return s;
}

}  // namespace hj::mq
