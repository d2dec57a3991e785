/*
 * Encodes MQTT packets by appending them to a caller's string and cuts incoming ones off the front
 * of a byte buffer. The functions keep no state, so packets can be gathered in one string before
 * it is written. Lengths are computed before anything is appended, because the remaining-length
 * field precedes the data it counts.
 */
#include "runtime/mq/mqtt/mqtt_packets.h"

namespace hj::mq::mqttwire {
namespace {

// Seven bits per byte, lowest group first, with the top bit set while more follow: 321 gives 0xC1
// 0x02. Zero still takes one byte.
void PutRemaining(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// Must agree with PutRemaining, since PublishSize builds its byte count on it; the limits are 2^7,
// 2^14 and 2^21.
std::size_t RemainingBytes(std::size_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

void PutU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}

}  // namespace

void AppendConnect(std::string& out, const ConnectFields& f) {
  const std::string_view name = f.protocolVersion == 3 ? "MQIsdp" : "MQTT";
  const bool user = !f.username.empty();
  const bool pass = user && !f.password.empty();
  // Has to count exactly the fields appended below, including the two length bytes of each string.
  std::size_t len = 2 + name.size() + 1 + 1 + 2 + 2 + f.clientId.size();
  if (user) len += 2 + f.username.size();
  if (pass) len += 2 + f.password.size();
  out.push_back(static_cast<char>(kConnect << 4));
  PutRemaining(out, len);
  PutString(out, name);
  out.push_back(static_cast<char>(f.protocolVersion == 3 ? 3 : 4));
  std::uint8_t flags = 0x02;  // clean session
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  out.push_back(static_cast<char>(flags));
  PutU16(out, static_cast<std::size_t>(f.keepAlive));
  PutString(out, f.clientId);
  if (user) PutString(out, f.username);
  if (pass) PutString(out, f.password);
}

std::size_t PublishSize(std::size_t topic, std::size_t payload, int qos) {
  // Bounding both parts first keeps the sum below from overflowing.
  if (topic > 65535 || payload > kMaxRemaining) return 0;
  const std::size_t rem = 2 + topic + (qos > 0 ? 2 : 0) + payload;
  if (rem > kMaxRemaining) return 0;
  return 1 + RemainingBytes(rem) + rem;
}

void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                   std::uint16_t id) {
  const std::size_t rem = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  // The QoS sits in bits 1 and 2, so QoS 1 gives 0x32.
  out.push_back(static_cast<char>((kPublish << 4) | ((qos & 3) << 1)));
  PutRemaining(out, rem);
  PutString(out, topic);
  if (qos > 0) PutU16(out, id);
  out.append(payload);
}

void AppendPingreq(std::string& out) {
  out.push_back(static_cast<char>(kPingreq << 4));
  out.push_back('\0');
}

void AppendDisconnect(std::string& out) {
  out.push_back(static_cast<char>(kDisconnect << 4));
  out.push_back('\0');
}

ReadState ReadPacket(std::string_view in, Packet& p, std::size_t& consumed) {
  if (in.size() < 2) return ReadState::NeedMore;
  std::size_t len = 0;
  std::size_t at = 1;
  for (int shift = 0;; shift += 7) {
    // Four length bytes are already read here and the last one announced a fifth.
    if (at - 1 == 4) return ReadState::Malformed;
    if (at >= in.size()) return ReadState::NeedMore;
    const auto b = static_cast<unsigned char>(in[at++]);
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  if (in.size() - at < len) return ReadState::NeedMore;
  const auto h = static_cast<unsigned char>(in[0]);
  p.type = static_cast<std::uint8_t>(h >> 4);
  p.flags = static_cast<std::uint8_t>(h & 0x0F);
  p.body = in.substr(at, len);
  consumed = at + len;
  return ReadState::Packet;
}

}  // namespace hj::mq::mqttwire
