// MQTT 3.1.1 transport of the message-queue interface, over libmosquitto.
//
// One client per transport: clean session, empty client identifier, no
// retain, no will. Publish sends with QoS 0. Send (the outbox's road) sends
// with the configured QoS and reports a message delivered once the client
// wrote it (QoS 0) or the broker acknowledged it (QoS 1); every message still
// unreported when the connection is lost is reported failed, so the outbox
// sends it again on the next connection. The first connection must succeed
// within the connect timeout; afterwards the client's network thread
// reconnects by itself (1 s delay growing to 10 min). While the connection is
// down, Publish fails with the client's not-connected error instead of
// dropping the message silently.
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
