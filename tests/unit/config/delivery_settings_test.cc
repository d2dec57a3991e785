/*
 * Checks which outbox and message-queue settings CheckDeliverySettings refuses. The cases start
 * from the record of Defaults, change one or a few fields and look at the returned status and its
 * text.
 */
#include "runtime/config/delivery_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace hj::config {
namespace {

using namespace std::chrono_literals;

// Sets the timeout and ports, whose zero is refused. Outbox limits are left alone, so DefaultsPass
// also relies on the record's own initial values for them.
Config Defaults() {
  Config c;
  c.MQ.Timeout = 60s;
  c.MQ.MQTT.Port = 1883;
  c.MQ.Rabbit.Port = 5672;
  return c;
}

TEST(DeliverySettings, DefaultsPass) {
  EXPECT_TRUE(CheckDeliverySettings(Defaults()).ok());
}

// A value out of range is refused naming the setting and its value; none is
// changed silently (0 outbox messages is not "no limit").
TEST(DeliverySettings, OutOfRangeValuesAreRefusedNamingTheSetting) {
  // want is the setting's dotted name with the refused value, as it must appear in the message;
  // durations carry a unit, so zero reads 0s.
  struct Case {
    const char* want;
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {"outbox.maxMessages=0", [](Config& c) { c.Outbox.MaxMessages = 0; }},
      {"outbox.maxMessages=-5", [](Config& c) { c.Outbox.MaxMessages = -5; }},
      {"outbox.maxBytes=0", [](Config& c) { c.Outbox.MaxBytes = 0; }},
      {"outbox.maxBytes=-1", [](Config& c) { c.Outbox.MaxBytes = -1; }},
      {"outbox.maxDiskBytes=-1", [](Config& c) { c.Outbox.MaxDiskBytes = -1; }},
      {"outbox.syncInterval=0s", [](Config& c) { c.Outbox.SyncInterval = 0s; }},
      {"outbox.syncInterval=-1s", [](Config& c) { c.Outbox.SyncInterval = -1s; }},
      {"outbox.drainTimeout=-1s", [](Config& c) { c.Outbox.DrainTimeout = -1s; }},
      {"mq.timeout=0s", [](Config& c) { c.MQ.Timeout = 0s; }},
      {"mq.mqtt.qos=2", [](Config& c) { c.MQ.MQTT.QoS = 2; }},
      {"mq.mqtt.port=0", [](Config& c) { c.MQ.MQTT.Port = 0; }},
      {"mq.rabbit.port=70000", [](Config& c) { c.MQ.Rabbit.Port = 70000; }},
      {"mq.kafka.maxOpenRequests=-1", [](Config& c) { c.MQ.Kafka.MaxOpenRequests = -1; }},
      {"mq.kafka.partition=-1", [](Config& c) { c.MQ.Kafka.Partition = -1; }},
  };
  for (const auto& k : cases) {
    // A fresh record for each row keeps one bad value from hiding another, so the message found
    // belongs to this row.
    Config c = Defaults();
    k.set(c);
    Status st = CheckDeliverySettings(c);
    ASSERT_FALSE(st.ok()) << k.want;
    EXPECT_NE(st.error().message().find(k.want), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().rfind("配置错误: ", 0), 0u) << st.error().message();
  }
}

TEST(DeliverySettings, DocumentedZerosPass) {
  Config c = Defaults();
  c.Outbox.MaxDiskBytes = 0;       // no bound of the spool folder
  c.Outbox.DrainTimeout = 0s;      // no delivery after the stations stopped
  c.MQ.Kafka.MaxOpenRequests = 0;  // the client's default
  // Zero is an ordinary partition number, unlike the refused -1.
  c.MQ.Kafka.Partition = 0;
  EXPECT_TRUE(CheckDeliverySettings(c).ok());
}

}  // namespace
}  // namespace hj::config
