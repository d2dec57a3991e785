// One publish/subscribe interface over the broker kinds. A topic is an ordered,
// non-empty list of parts that each transport renders in its own way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace hj::mq {

using TopicParts = std::vector<std::string>;

class MQ;

// Connection callbacks; an error returned by either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Status Connect(MQ& mq) = 0;
  virtual Status Lost(MQ& mq) = 0;
};

// Receiver of subscribed messages: full topic, topic split by the
// subscription's splitN, payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                       const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Status Consume(const Context& ctx, const TopicParts& topic, int splitN,
                         Handler handler) = 0;
  // Thread-safe; returns once the transport has handed the message over.
  virtual Status Publish(const Context& ctx, const TopicParts& topic,
                         std::string_view payload) = 0;
  virtual Status UnSubscription(const Context& ctx, const TopicParts& topic) = 0;
};

struct MQTTConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret: never logged
  std::uint64_t KeepAlive = 0;
  std::uint64_t ConnectTimeout = 0;
  std::uint64_t ProtocolVersion = 0;
  std::int64_t QoS = 0;  // 0 or 1: with 1 a publication counts once the broker acknowledged it
  // "tcp://host:port"
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // secret: never logged
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  bool Confirm = false;  // publisher confirms: a publication counts once the broker acked it
  // "amqp://user:password@host:port/vhost" (components percent-encoded).
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  std::int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<std::int32_t> Partition;
  std::optional<bool> AutoCommit;
};

// The `mq` section of the process configuration.
struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

// Splits a received topic at `sep` with Go's SplitN rule: n > 0 gives at most
// n parts (the last holds the rest), 0 gives none, n < 0 splits everywhere.
std::vector<std::string> splitN(std::string_view topic, char sep, int n);

// Joins topic parts with `sep`.
std::string JoinParts(const TopicParts& parts, std::string_view sep);

// Cleanup action returned with a transport.
using Cleanup = std::function<void()>;

struct Created {
  std::shared_ptr<MQ> mq;
  Cleanup cleanup;
};

// Creates and connects the transport chosen by cfg.Type (case-insensitive
// "mqtt", "rabbit", "kafka"); "未知mq类型" otherwise.
Result<Created> NewMQ(const Config& cfg);

}  // namespace hj::mq
