// What became of each frame of a station connection, noted for the station
// console: the per-MN figures behind /debug/stations (protocol, connection,
// frames by outcome, clock skew, last failure) and the frame journal.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "runtime/contract/driver.h"
#include "station/protocol/hj212.h"
#include "station/server/connection_stations.h"

namespace hj::station {

// Lives while a connection processes one frame; the processing tells it the
// outcome, and it records the frame when it goes out of scope (also when the
// processing failed unexpectedly). Never throws. The frame (which the header
// given with it points into), the remote address and the connection's MNs
// must outlive it.
class FrameNote {
 public:
  FrameNote(std::string_view frame, const protocol::FrameHeader& header, const std::string& remote,
            ConnectionStations& connection, const DeviceMgr* mgr);
  ~FrameNote();
  FrameNote(const FrameNote&) = delete;
  FrameNote& operator=(const FrameNote&) = delete;

  // The codec rejected the frame, or no point came of it.
  void Rejected(const Error& err);
  // A command or heartbeat without values.
  void Command();
  // A retransmission, not published again.
  void Duplicate();
  // The outbox refused a point of the frame.
  void Refused(const Error& err);
  // Points went into the outbox (unless Refused follows).
  void Published(std::span<const Point> points);
  // The frame checked and parsed at `nowMs`: counted as the station's packet
  // with the rest of its figures.
  void Packet(std::int64_t nowMs) { packetMs_ = nowMs; }
  // The frame's DataTime (ms since the epoch) as parsed: the station's clock
  // skew is taken from it.
  void DataTime(std::int64_t ms) { dataTimeMs_ = ms; }

  // Records the frame now, with what it was told so far, instead of when it
  // goes out of scope: before its answer is queued, so that whoever sees the
  // answer finds the frame in the figures. Once; never throws.
  void Commit() noexcept;

 private:
  void Record();

  std::string_view frame_;
  protocol::FrameHeader header_;  // views into frame_
  const std::string& remote_;
  ConnectionStations& connection_;
  const DeviceMgr* mgr_;
  int outcome_ = -1;  // FrameOutcome; -1: not told
  std::string detail_;
  bool refused_ = false;
  std::int64_t packetMs_ = 0;    // 0: not a packet
  std::int64_t dataTimeMs_ = 0;  // 0: none
  bool committed_ = false;
};

// An answer to the station that sent `frame` was queued.
void NoteAnswer(std::string_view frame);
// The connection has ended: the MNs it carried count it no more.
void NoteConnectionClosed(ConnectionStations& connection);

}  // namespace hj::station
