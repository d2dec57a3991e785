// Transport selection. Each transport is its own library target; one that is
// not part of the build answers with an error instead of pretending to work.
#include <string>

#include "runtime/mq/mq.h"

#ifdef HJ_HAVE_MQTT
#include "runtime/mq/mqtt/mqtt.h"
#endif
#ifdef HJ_HAVE_AMQP
#include "runtime/mq/amqp/amqp.h"
#endif
#ifdef HJ_HAVE_KAFKA
#include "runtime/mq/kafka/kafka.h"
#endif

namespace hj::mq {

Result<Created> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  for (char& ch : type) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (type == "MQTT") {
#ifdef HJ_HAVE_MQTT
    return NewMQTTClient(cfg.MQTT);
#else
    return Error("mqtt传输未编译");
#endif
  }
  if (type == "RABBIT") {
#ifdef HJ_HAVE_AMQP
    return NewRabbitClient(cfg.Rabbit);
#else
    return Error("rabbit传输未编译");
#endif
  }
  if (type == "KAFKA") {
#ifdef HJ_HAVE_KAFKA
    return NewKafkaClient(cfg.Kafka);
#else
    return Error("kafka传输未编译");
#endif
  }
  return Error("未知mq类型");
}

}  // namespace hj::mq
