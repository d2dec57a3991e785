#include "runtime/mq/kafka/kafka_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace hj::mq::kafka {

namespace {

Error InvalidVersion(std::string_view s) {
  return Error(fmt::format("invalid version `{}`", s));
}

// Exactly `n` dot-separated decimal numbers.
bool ScanNumbers(std::string_view s, std::size_t n, std::uint64_t* out) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (v > (std::numeric_limits<std::uint32_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++i;
    }
    if (i == start) return false;
    out[k] = v;
  }
  return i == s.size();
}

}  // namespace

bool KafkaVersion::AtLeast(const KafkaVersion& o) const {
  return std::tie(major, minor, veryMinor, patch) >=
         std::tie(o.major, o.minor, o.veryMinor, o.patch);
}

std::string KafkaVersion::String() const {
  if (major == 0) return fmt::format("0.{}.{}.{}", minor, veryMinor, patch);
  return fmt::format("{}.{}.{}", major, minor, veryMinor);
}

Result<KafkaVersion> ParseKafkaVersion(std::string_view s) {
  if (s.size() < 5) return InvalidVersion(s);
  std::uint64_t n[3] = {};
  KafkaVersion v;
  if (s[0] == '0') {
    if (s[1] != '.' || !ScanNumbers(s.substr(2), 3, n)) return InvalidVersion(s);
    v = KafkaVersion{0, n[0], n[1], n[2]};
  } else {
    if (!ScanNumbers(s, 3, n)) return InvalidVersion(s);
    v = KafkaVersion{n[0], n[1], n[2], 0};
  }
  return v;
}

Result<Settings> CommonSettings(const KafkaConfig& cfg) {
  if (cfg.Brokers.empty()) return Error("kafka地址为空");
  KafkaVersion version = kDefaultVersion;
  if (!cfg.Version.empty()) {
    auto v = ParseKafkaVersion(cfg.Version);
    if (!v.ok()) return Error::Wrap("解析kafka的version错误:%w", v.error());
    version = *v;
  }
  Settings s;
  s.emplace_back("bootstrap.servers", JoinParts(cfg.Brokers, ","));
  if (!cfg.ClientID.empty()) s.emplace_back("client.id", cfg.ClientID);
  // Brokers from 0.10 on tell their protocol versions and the client speaks
  // the highest both know; `version` is what it assumes of a broker that
  // cannot tell (older brokers cannot, so then it does not ask).
  const bool can_ask = version.AtLeast(KafkaVersion{0, 10, 0, 0});
  s.emplace_back("api.version.request", can_ask ? "true" : "false");
  s.emplace_back("broker.version.fallback", version.String());
  s.emplace_back("max.in.flight.requests.per.connection",
                 std::to_string(cfg.MaxOpenRequests != 0 ? cfg.MaxOpenRequests : 5));
  return s;
}

Settings ProducerSettings(const KafkaConfig& cfg) {
  Settings s = {
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      {"request.timeout.ms", "10000"},
      // A send gives up after its attempts: 4 requests of 10 s and the waits.
      {"message.timeout.ms", "40300"},
      {"message.max.bytes", "1000000"},
      {"compression.codec", "none"},
      {"linger.ms", "0"},
  };
  // The client retries a failed request on its own, and a retried request
  // can be overtaken by a later one even with a single request in flight.
  // The idempotent producer numbers the batches of a partition, so the
  // broker keeps their order (and drops duplicates of retries); it needs
  // brokers from 0.11 on and acknowledgement by all in-sync replicas.
  if (RecordHeaders(cfg)) {
    const std::int64_t open = cfg.MaxOpenRequests != 0 ? cfg.MaxOpenRequests : 5;
    s.emplace_back("enable.idempotence", "true");
    s.emplace_back("acks", "all");
    // The idempotent producer allows at most 5.
    s.emplace_back("max.in.flight.requests.per.connection",
                   std::to_string(std::clamp<std::int64_t>(open, 1, 5)));
  } else {
    // Older brokers: leader acknowledgement and one request in flight, which
    // keeps the order except when the client retries.
    s.emplace_back("acks", "1");
    s.emplace_back("max.in.flight.requests.per.connection", "1");
  }
  return s;
}

bool RecordHeaders(const KafkaConfig& cfg) {
  if (cfg.Version.empty()) return true;
  auto v = ParseKafkaVersion(cfg.Version);
  return v.ok() && v->AtLeast(KafkaVersion{0, 11, 0, 0});
}

Settings ConsumerSettings(const KafkaConfig& cfg) {
  const bool auto_commit = cfg.AutoCommit.value_or(true);
  return {
      {"group.id", cfg.GroupID},
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", "10000"},
      {"heartbeat.interval.ms", "3000"},
      {"auto.offset.reset", "latest"},
      {"enable.auto.offset.store", "false"},
      {"enable.auto.commit", auto_commit ? "true" : "false"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.partition.eof", "false"},
  };
}

}  // namespace hj::mq::kafka
