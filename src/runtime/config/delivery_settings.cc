/*
 * Tests the delivery settings of an already loaded record in a fixed order and returns at the
 * first violation, so one call reports one problem. Integer limits and durations are rows of two
 * local tables, each walked by its own loop. The settings that fit neither, an optional partition
 * and a pair of dependent switches, are tested in between. The record is only read.
 */
#include "runtime/config/delivery_settings.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace hj::config {

namespace {

Error Bad(std::string_view key, const std::string& value, std::string_view rule) {
  return Error(fmt::format("配置错误: {}={} {}", key, value, rule));
}

}  // namespace

Status CheckDeliverySettings(const Config& c) {
  const auto& o = c.Outbox;
  const auto& q = c.MQ;
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct IntRule {
    const char* key;
    std::int64_t value, min, max;
    const char* rule;
  };
  // Both bounds are inclusive and kMax stands for no upper limit: mq.mqtt.qos=2 is refused,
  // outbox.maxDiskBytes=0 passes. Row order decides which of several bad values is reported.
  const IntRule ints[] = {
      {"outbox.maxMessages", o.MaxMessages, 1, kMax, "超出范围: 须大于 0"},
      {"outbox.maxBytes", o.MaxBytes, 1, kMax, "超出范围: 须大于 0"},
      {"outbox.maxDiskBytes", o.MaxDiskBytes, 0, kMax, "超出范围: 须大于等于 0 (0: 不限)"},
      {"mq.mqtt.port", q.MQTT.Port, 1, 65535, "超出范围: 须在 1 到 65535 之间"},
      {"mq.mqtt.qos", q.MQTT.QoS, 0, 1, "超出范围: 只支持 0 或 1"},
      {"mq.rabbit.port", q.Rabbit.Port, 1, 65535, "超出范围: 须在 1 到 65535 之间"},
      {"mq.kafka.maxOpenRequests", q.Kafka.MaxOpenRequests, 0, kMax,
       "超出范围: 须大于等于 0 (0: 默认 5)"},
  };
  for (const auto& r : ints)
    if (r.value < r.min || r.value > r.max) return Bad(r.key, std::to_string(r.value), r.rule);
  // An unset partition passes; the value is dereferenced only after the presence test.
  if (q.Kafka.Partition && *q.Kafka.Partition < 0)
    return Bad("mq.kafka.partition", std::to_string(*q.Kafka.Partition), "超出范围: 须大于等于 0");
  if (q.Rabbit.Mandatory && !q.Rabbit.Confirm)
    return Bad("mq.rabbit.mandatory", "true",
               "需要 mq.rabbit.confirm=true (退回的消息只能在确认前识别并重发)");
  struct DurRule {
    const char* key;
    nanoseconds value;
    bool zeroAllowed;
  };
  const DurRule durs[] = {
      {"mq.timeout", q.Timeout, false},
      {"outbox.syncInterval", o.SyncInterval, false},
      {"outbox.drainTimeout", o.DrainTimeout, true},
  };
  for (const auto& r : durs) {
    // Zero is refused for mq.timeout but accepted for outbox.drainTimeout; a negative duration
    // fails in every row.
    if (r.value.count() < 0 || (!r.zeroAllowed && r.value.count() == 0))
      return Bad(r.key, FormatDuration(r.value),
                 r.zeroAllowed ? "超出范围: 不能为负" : "超出范围: 须大于 0");
  }
  return OkStatus();
}

}  // namespace hj::config
