// One publish/subscribe interface over the broker kinds. A topic is an ordered,
// non-empty list of parts that each transport renders in its own way.
#pragma once

#include <atomic>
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
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

// Receives the outcome of messages handed over with MQ::Send. Called from
// the transport's own threads (or from Send itself); must not block.
class DeliveryListener {
 public:
  virtual ~DeliveryListener() = default;
  // The message is delivered: written to the connection (MQTT QoS 0, AMQP
  // without confirms) or acknowledged by the broker (MQTT QoS 1, publisher
  // confirms, Kafka delivery reports).
  virtual void Delivered(std::uint64_t token) = 0;
  // The message will not be delivered by this handing-over (a nack, a failed
  // delivery report, the connection lost before it was written or
  // confirmed): the sender hands it over again.
  virtual void Failed(std::uint64_t token, const Error& why) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual Status Consume(const Context& ctx, const TopicParts& topic, int splitN,
                         Handler handler) = 0;
  // Thread-safe; returns once the transport has handed the message over.
  virtual Status Publish(const Context& ctx, const TopicParts& topic, std::string_view payload) = 0;
  virtual Status UnSubscription(const Context& ctx, const TopicParts& topic) = 0;

  // ---- asynchronous publication (the outbox's road to the broker)
  // Installs the receiver of Send's outcomes (before the first Send).
  void SetDeliveryListener(DeliveryListener* l) { listener_.store(l); }
  // Deadline of the default Send's synchronous publication (mq.timeout).
  void SetSendTimeout(std::chrono::nanoseconds t) { sendTimeout_.store(t); }
  // Hands one message over without waiting for the broker. On success the
  // listener later hears exactly one of Delivered/Failed for `token` (a
  // report may also arrive before Send returns); on an error nothing was
  // handed over and no report follows. Fails at once while the transport
  // knows its connection is down. The default publishes synchronously
  // (Publish with the mq.timeout deadline) and reports Delivered.
  virtual Status Send(const TopicParts& topic, std::string_view payload, std::uint64_t token);
  // Send with the message's idempotency id (the same point gets the same id
  // from any driver, so that a consumer can drop copies): AMQP carries it
  // as message_id, Kafka as the record header "hj212-id". MQTT 3.1.1 has no
  // field for it; the default sends without it. An empty id is not sent.
  virtual Status SendWithId(const TopicParts& topic, std::string_view payload,
                            std::string_view messageId, std::uint64_t token) {
    (void)messageId;
    return Send(topic, payload, token);
  }
  // True when SendWithId passes the id on (AMQP, Kafka).
  virtual bool CarriesMessageIds() const { return false; }
  // Called by the sender after a batch of Sends: a transport that buffers
  // writes them out now. The default does nothing.
  virtual void Flush() {}
  // False while the transport knows its connection is down (Send would fail).
  virtual bool Ready() const { return true; }
  // Ends a Send or Flush blocked on the network (a broker that does not
  // read): it fails, and what was outstanding is reported failed. For the
  // sender's stop, which must not wait past its drain time. The default does
  // nothing (transports whose Send never blocks).
  virtual void Interrupt() {}

 protected:
  DeliveryListener* Listener() const { return listener_.load(); }
  std::chrono::nanoseconds SendTimeout() const { return sendTimeout_.load(); }

 private:
  std::atomic<DeliveryListener*> listener_{nullptr};
  std::atomic<std::chrono::nanoseconds> sendTimeout_{std::chrono::seconds(60)};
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
  bool Confirm = false;     // publisher confirms: a publication counts once the broker acked it
  bool Persistent = false;  // delivery mode 2: durable queues keep the message across a restart
  // Points are published mandatory: one the broker cannot route to any queue
  // comes back (basic.return) and counts as failed (needs Confirm).
  bool Mandatory = false;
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
