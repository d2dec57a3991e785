#include "runtime/mq/mq.h"

#include <fmt/format.h>

namespace hj::mq {
namespace {

// Percent-encodes every byte except the unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~"): valid in both the user-information
// and the path of a URI, so "@", ":" and "/" inside a user name, password or
// virtual host cannot be read as delimiters.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

Status MQ::Send(const TopicParts& topic, std::string_view payload, std::uint64_t token) {
  auto [ctx, cancel] = Context::Background().WithTimeout(SendTimeout());
  Status st = Publish(ctx, topic, payload);
  cancel();
  if (st.ok()) {
    if (auto* l = Listener()) l->Delivered(token);
  }
  return st;
}

std::string MQTTConfig::DNS() const {
  return fmt::format("tcp://{}:{}", Host, Port);
}

// An empty virtual host leaves the path empty ("amqp://u:p@h:5672/"); the
// AMQP transport then uses the broker's default virtual host "/".
std::string RabbitMQConfig::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", PercentEncode(Username), PercentEncode(Password),
                     Host, Port, PercentEncode(VHost));
}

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
