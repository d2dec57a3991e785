// MQTT 3.1.1 packets of the publishing connection: what it writes (CONNECT,
// PUBLISH, PINGREQ, DISCONNECT) and the reading of whole packets from a byte
// stream. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hj::mq::mqttwire {

// Largest value of the remaining-length field (four bytes of seven bits).
inline constexpr std::size_t kMaxRemaining = 268435455;

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSuback = 9,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

struct ConnectFields {
  int protocolVersion = 4;    // 4: MQTT 3.1.1 ("MQTT"), 3: MQTT 3.1 ("MQIsdp")
  std::string_view clientId;  // empty: the broker assigns one (3.1.1 only)
  std::string_view username;  // empty: neither user name nor password
  std::string_view password;  // sent only with a user name, when not empty
  int keepAlive = 60;         // seconds
};

// CONNECT with a clean session, no will.
void AppendConnect(std::string& out, const ConnectFields& f);

// Size of the PUBLISH that AppendPublish writes, or 0 when it would not fit
// the remaining-length field.
std::size_t PublishSize(std::size_t topic, std::size_t payload, int qos);

// PUBLISH without the retain and DUP flags; `id` is written for qos 1 only.
// The caller checked PublishSize.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                   std::uint16_t id);

void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

struct Packet {
  std::uint8_t type = 0;   // high nibble of the first byte
  std::uint8_t flags = 0;  // low nibble
  std::string_view body;   // variable header and payload
};

enum class ReadState { NeedMore, Malformed, Packet };

// Reads one packet from the front of `in`. On Packet, `p` refers into `in`
// and `consumed` is its size; a remaining length that runs past four bytes is
// Malformed.
ReadState ReadPacket(std::string_view in, Packet& p, std::size_t& consumed);

}  // namespace hj::mq::mqttwire
