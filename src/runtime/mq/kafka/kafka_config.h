// Reading of the `mq.kafka` section into librdkafka settings. Pure functions:
// no broker is needed to check them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq::kafka {

// A Kafka release: 0.a.b.c before 1.0, a.b.c.0 from 1.0 on.
struct KafkaVersion {
  std::uint64_t major = 0, minor = 0, veryMinor = 0, patch = 0;
  bool AtLeast(const KafkaVersion& o) const;
  // "0.10.2.0" before 1.0, "2.8.1" from 1.0 on.
  std::string String() const;
  bool operator==(const KafkaVersion&) const = default;
};

// The version spoken when `Version` is empty.
inline constexpr KafkaVersion kDefaultVersion{0, 10, 2, 0};

// "0.a.b.c" (first character 0) or "a.b.c"; anything else, or shorter than
// five characters, fails with "invalid version `<s>`".
Result<KafkaVersion> ParseKafkaVersion(std::string_view s);

using Settings = std::vector<std::pair<std::string, std::string>>;

// Settings shared by the producer and every consumer: brokers, client id,
// protocol version, in-flight requests. "kafka地址为空" without brokers;
// "解析kafka的version错误:%w" for a version that does not parse.
Result<Settings> CommonSettings(const KafkaConfig& cfg);

// Producer settings: 3 retries 100 ms apart, 10 s request timeout,
// 1,000,000-byte messages, no compression, no lingering. With brokers from
// 0.11 on (Version empty or at least 0.11.0.0) the producer is idempotent,
// so that retries keep the order of a partition: acknowledgement by all
// in-sync replicas, MaxOpenRequests capped at 5. With an older Version:
// leader acknowledgement and one request in flight.
Settings ProducerSettings(const KafkaConfig& cfg);

// Brokers from 0.11 on (Version empty or at least 0.11.0.0): the producer is
// idempotent and records carry headers (the message id). False for an older
// Version, and for one that does not parse.
bool RecordHeaders(const KafkaConfig& cfg);

// The record header that carries a message's idempotency id.
inline constexpr const char* kIdHeader = "hj212-id";

// Consumer-group settings: range assignment, 10 s session, 3 s heartbeat,
// newest offset for a new group, offsets stored by the transport (every
// message is marked) and committed every second unless AutoCommit is false.
Settings ConsumerSettings(const KafkaConfig& cfg);

}  // namespace hj::mq::kafka
