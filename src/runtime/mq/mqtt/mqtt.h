// MQTT 3.1.1 transport of the message-queue interface.
//
// Two connections to the one broker, both with a clean session, no retain,
// no will. The client library's connection serves Publish (QoS 0), Consume,
// UnSubscription and the connection callbacks; it reconnects by itself (1 s,
// growing by 1 s per attempt up to 30 s). The outbox's publications (Send)
// go on a connection of our own (publish_connection.h) with the configured
// QoS: a batch is written with one system call, and a message is reported
// delivered once written (QoS 0) or on the PUBACK of its own publication on
// that connection (QoS 1); every message unreported when that connection
// ends is reported failed, and only the outbox sends it again. Both
// connections must succeed within the connect timeout at creation. While the
// library's connection is down, Publish fails with the client's
// not-connected error instead of dropping the message silently.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::mq {

// The client settings taken from an MQTTConfig, validated. Zero means "not
// configured" and gives the default.
struct MQTTOptions {
  std::string host;
  int port = 0;
  std::string username;  // empty: neither user name nor password is sent
  std::string password;  // secret: never logged
  int keepAlive = 60;    // seconds
  std::chrono::seconds connectTimeout{20};
  int protocolVersion = 4;  // 4: MQTT 3.1.1, 3: MQTT 3.1
  int qos = 0;              // of Send (the outbox's publications): 0 or 1
};

// Validates cfg: protocolVersion 3 or 4, keepAlive 5..65535, a host and a
// port in 1..65535, qos 0 or 1. The error names the offending setting.
Result<MQTTOptions> ResolveMQTTOptions(const MQTTConfig& cfg);

// Creates the transport and connects it; fails with the client's error when
// the first connection fails or no CONNACK arrives within the connect
// timeout. The cleanup waits up to 250 ms for queued publications to be
// written, then disconnects and stops the client's threads.
Result<Created> NewMQTTClient(const MQTTConfig& cfg);

}  // namespace hj::mq
