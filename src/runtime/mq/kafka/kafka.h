// Kafka transport of the message-queue interface (librdkafka).
#pragma once

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq {

// Checks the settings ("kafka地址为空", "解析kafka的version错误:%w"), creates the
// cluster client and reads the cluster metadata ("创建kafka客户端错误:%w" when
// that fails), and returns the transport with its cleanup.
//
// Publish is synchronous: topic = first part, key = the other parts joined
// with "/" (the first part itself when it is alone), partition chosen by
// cfg.Balancer. Consume joins consumer group cfg.GroupID on the first part and
// hands over the messages whose "<topic>/<key>" matches the parts joined with
// "/" as an MQTT-style filter.
//
// Send produces the same message without waiting; its delivery report (after
// the client's retries) tells the listener Delivered or Failed. The producer
// is idempotent (brokers from 0.11 on), so retries keep each partition's
// order. Ready() is false while the client reports every broker down.
Result<Created> NewKafkaClient(const KafkaConfig& cfg);

}  // namespace hj::mq
