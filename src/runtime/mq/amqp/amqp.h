// AMQP 0-9-1 transport of the message-queue interface (rabbitmq-c).
#pragma once

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq {

// Connects to the broker of `cfg` (empty VHost: "/"; heartbeat 10 s; locale
// "en_US") and returns the transport with a cleanup that closes it. A failed
// connection gives "创建AMQP客户端错误: <client error>"; the text never carries
// the password.
//
// Publish sends on a topic exchange with routing key = parts joined with ".",
// content type "text/plain" and delivery mode 1. The exchange is the context
// value "exchange", else cfg.Exchange; Consume's queue is the context value
// "queue", else cfg.Queue. A call that finds the connection closed reconnects
// (at most once per second) before it proceeds; a background thread does the
// same while no call comes.
//
// Send publishes the same way to cfg.Exchange on a channel of its own and
// fails at once while the connection is down. It counts as delivered once
// written to the connection, or with cfg.Confirm once the broker acked it; a
// nack or the loss of the channel or connection reports the outstanding
// sends failed.
Result<Created> NewRabbitClient(const RabbitMQConfig& cfg);

}  // namespace hj::mq
