#include "station/server/frame_note.h"

#include <chrono>
#include <cstdio>

#include "common/json_writer.h"
#include "common/wall_clock.h"
#include "runtime/metrics/metrics.h"
#include "station/keys/key_store.h"
#include "station/model/strings.h"
#include "station/protocol/hj212.h"
#include "station/server/device_mgr.h"
#include "station/server/frame_journal.h"

namespace hj::station {

namespace {

// True the first time `mn` is seen on the connection.
bool FirstOnConnection(ConnectionStations& connection, std::string_view mn) {
  if (mn == connection.lastMn) return false;  // the usual case: its last station again
  connection.lastMn.assign(mn);
  for (const auto& m : connection.mns)
    if (m == mn) return false;
  if (connection.mns.size() >= ConnectionStations::kMaxMnsPerConnection) return false;
  connection.mns.emplace_back(mn);
  return true;
}

// A frame readable as it stands: its CRC checks and its data segment is
// printable ASCII, as the codec decides (the CRC alone cannot tell, since it
// depends mostly on the last bytes, which an encrypted frame leaves plain).
bool PlainFrame(std::string_view frame) {
  if (frame.size() < 12 || !frame.starts_with("##") || !frame.ends_with("\r\n")) return false;
  std::string_view seg = frame.substr(6, frame.size() - 12);
  for (char c : seg)
    if (c < 0x20 || c > 0x7E) return false;
  std::string_view crcText = frame.substr(frame.size() - 6, 4);
  unsigned crc = 0;
  for (char c : crcText) {
    crc <<= 4;
    if (c >= '0' && c <= '9')
      crc |= static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      crc |= static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      crc |= static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
  }
  return protocol::CalCrc(seg) == crc;
}

void WriteValue(json::Writer& w, const Any& v) {
  if (v.IsFloat())
    w.Float64(v.f64());
  else if (v.kind() == Any::Kind::String || v.kind() == Any::Kind::Bytes)
    w.String(v.str());
  else
    w.Null();
}

// The points as a JSON array, cut (still valid) before kMaxDetailBytes.
std::string PointsJson(std::span<const Point> points) {
  constexpr std::size_t kRoom = FrameJournal::kMaxDetailBytes - 64;
  std::string out = "[";
  std::size_t shown = 0;
  for (const Point& p : points) {
    std::string one;
    json::Writer w(one);
    w.BeginObject().Key("table").String(p.Table).Key("device").String(p.ID);
    w.Key("time").Int(p.UnixTime).Key("fields").BeginObject();
    std::size_t fields = 0;
    for (const Field& f : p.Fields) {
      const std::size_t before = one.size();
      w.Key(f.Tag.ID);
      WriteValue(w, f.Value);
      if (out.size() + one.size() > kRoom) {
        one.resize(before);
        break;
      }
      ++fields;
    }
    w.EndObject();
    if (fields < p.Fields.size()) w.Key("moreFields").Uint(p.Fields.size() - fields);
    w.EndObject();
    if (out.size() + one.size() > kRoom && shown > 0) break;
    if (shown > 0) out += ',';
    out += one;
    ++shown;
  }
  if (shown < points.size()) {
    out += shown > 0 ? "," : "";
    out += "{\"morePoints\":" + std::to_string(points.size() - shown) + "}";
  }
  out += "]";
  return out;
}

}  // namespace

FrameNote::FrameNote(std::string_view frame, const protocol::FrameHeader& header,
                     const std::string& remote, ConnectionStations& connection,
                     const DeviceMgr* mgr)
    : frame_(frame), header_(header), remote_(remote), connection_(connection), mgr_(mgr) {}

FrameNote::~FrameNote() {
  Commit();
}

void FrameNote::Commit() noexcept {
  if (committed_) return;
  committed_ = true;
  try {
    Record();
  } catch (...) {
    // The console's record is never worth a frame's processing.
  }
}

void FrameNote::Rejected(const Error& err) {
  switch (protocol::KindOf(err)) {
    case protocol::FrameErrorKind::Crc:
      outcome_ = static_cast<int>(FrameOutcome::Crc);
      break;
    case protocol::FrameErrorKind::TooShort:
    case protocol::FrameErrorKind::Envelope:
      outcome_ = static_cast<int>(FrameOutcome::Envelope);
      break;
    case protocol::FrameErrorKind::Malformed:
      outcome_ = static_cast<int>(FrameOutcome::Malformed);
      break;
    case protocol::FrameErrorKind::None:
      // No point came of a valid frame: decided in Commit by whether a
      // device carries the MN.
      outcome_ = static_cast<int>(FrameOutcome::NoMatchingTag);
      break;
  }
  detail_ = MaskPassword(err.message());
}

void FrameNote::Command() {
  outcome_ = static_cast<int>(FrameOutcome::Command);
}

void FrameNote::Duplicate() {
  outcome_ = static_cast<int>(FrameOutcome::Duplicate);
  detail_ = "retransmission of a frame already stored; not published again";
}

void FrameNote::Refused(const Error& err) {
  if (refused_) return;  // the first refusal tells the reason
  refused_ = true;
  outcome_ = static_cast<int>(FrameOutcome::Refused);
  detail_ = MaskPassword(err.message());
}

void FrameNote::Published(std::span<const Point> points) {
  if (refused_) return;
  outcome_ = static_cast<int>(FrameOutcome::Published);
  // The console derives the points of a kept frame again when it shows
  // them; only a frame too long to be kept whole keeps its points here.
  if (frame_.size() > FrameJournal::kMaxTextBytes) detail_ = PointsJson(points);
}

void FrameNote::Record() {
  const protocol::FrameHeader& h = header_;
  const std::string_view mn = TrimSpace(h.MN);
  if (mn.empty()) return;  // nothing to file it under
  const bool configured = mgr_ && connection_.Devices(*mgr_, mn) != nullptr;
  FrameOutcome outcome = outcome_ < 0 ? FrameOutcome::Failed : static_cast<FrameOutcome>(outcome_);
  if (outcome == FrameOutcome::NoMatchingTag && !configured) outcome = FrameOutcome::UnknownMn;
  if (outcome == FrameOutcome::Failed && detail_.empty())
    detail_ = "processing of the frame failed (see the log)";

  JournalEntry e;
  e.timeMs = packetMs_ != 0 ? packetMs_ : UnixMillis();
  e.remote = remote_;
  e.length = static_cast<std::uint32_t>(frame_.size());
  e.outcome = outcome;
  // An encrypted data area is shown decrypted when the station's key turns
  // it into a frame whose CRC checks; the key itself is never shown.
  const KeyStore& keys = StationKeys();
  protocol::Sm4Keys stationKeys;
  std::string plain;
  std::string_view text = frame_;
  if (keys.HasKeys() && keys.Find(mn, stationKeys) && !PlainFrame(frame_)) {
    for (std::size_t k = 0; k < stationKeys.count && !e.encrypted; ++k) {
      if (protocol::DecryptDataArea(frame_, stationKeys.key[k], plain).ok() && PlainFrame(plain)) {
        text = plain;
        e.encrypted = true;
      }
    }
  }
  text = text.substr(0, FrameJournal::kMaxTextBytes + 64);
  const bool hasSkew = dataTimeMs_ != 0 &&
                       (outcome == FrameOutcome::Published || outcome == FrameOutcome::Duplicate ||
                        outcome == FrameOutcome::NoMatchingTag || outcome == FrameOutcome::Refused);
  const std::int64_t skewMs = e.timeMs - dataTimeMs_;
  const bool first = FirstOnConnection(connection_, mn);
  metrics::StationTable().Update(connection_.figures, mn, [&](metrics::StationInfo& s) {
    if (s.remote != remote_) s.remote = remote_;
    if (packetMs_ != 0) {
      ++s.packets;
      s.lastPacketMs = packetMs_;
    }
    if (first) ++s.connections;
    s.lastFrameMs = e.timeMs;
    s.protocol = protocol::Is2025(h.Flag) ? 2025 : 2017;
    s.encrypted = e.encrypted;
    if (hasSkew) {
      s.hasClockSkew = true;
      s.clockSkewMs = skewMs;
      // A real-time upload's DataTime is the station's clock at sending.
      if (h.CN == 2011) {
        s.hasClockOffset = true;
        s.clockOffsetMs = -skewMs;
      }
    }
    switch (outcome) {
      case FrameOutcome::Published:
        ++s.accepted;
        break;
      case FrameOutcome::Duplicate:
        ++s.duplicates;
        break;
      case FrameOutcome::Crc:
        ++s.rejectedCrc;
        break;
      case FrameOutcome::Envelope:
        ++s.rejectedEnvelope;
        break;
      case FrameOutcome::Malformed:
        ++s.rejectedMalformed;
        break;
      case FrameOutcome::UnknownMn:
        ++s.unknownMn;
        break;
      case FrameOutcome::NoMatchingTag:
        ++s.noMatchingTag;
        break;
      case FrameOutcome::Refused:
        ++s.refused;
        break;
      case FrameOutcome::Command:
      case FrameOutcome::Failed:
        break;
    }
  });
  if (outcome != FrameOutcome::Published && outcome != FrameOutcome::Duplicate &&
      outcome != FrameOutcome::Command)
    metrics::StationTable().Failure(mn, remote_, detail_);
  e.detail = std::move(detail_);
  Journal().Record(connection_.journal, mn, configured, std::move(e), text);
}

void NoteAnswer(std::string_view frame) {
  const std::string mn(TrimSpace(protocol::PeekHeader(frame).MN));
  if (mn.empty()) return;
  metrics::StationTable().Update(mn, [](metrics::StationInfo& s) { ++s.answers; });
}

void NoteConnectionClosed(ConnectionStations& connection) {
  std::vector<std::string> mns = std::move(connection.mns);
  connection.mns.clear();
  connection.lastMn.clear();
  for (const auto& mn : mns) metrics::StationTable().Disconnected(mn);
}

}  // namespace hj::station
