// The conversation with one station (one trimmed MN), kept apart from the
// TCP connection that happens to carry it: a station that reconnects finds
// its session again. The session knows the station's protocol version and
// the ST, PW and Flag it last sent, generates the QNs of our requests, keeps
// the memory of frames already stored, the command in flight with the ones
// waiting behind it and the last DataTime of each CN. (The station's clock
// skew is kept with its other figures in the station table.)
//
// Threads: connections call the "connection side" operations from their I/O
// threads (two connections may carry the same MN); commands are submitted
// from any thread; the command timers run on the registry's timer executor.
// Everything below is guarded by the session's own mutex, which is never
// held while a frame is written to a station or a completion is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "common/context.h"
#include "station/protocol/hj212.h"
#include "station/session/command.h"
#include "station/session/frame_dedup.h"
#include "station/session/station_link.h"

namespace hj::station {

class StationSession : public std::enable_shared_from_this<StationSession> {
 public:
  StationSession(std::string mn, const CommandSettings* settings, FrameDedup* dedup,
                 asio::any_io_executor timers);
  ~StationSession();
  StationSession(const StationSession&) = delete;
  StationSession& operator=(const StationSession&) = delete;

  const std::string& Mn() const { return mn_; }

  // What the station last told us about itself.
  struct Seen {
    std::string st;                // ST text of its last valid frame
    std::string pw;                // PW text of its last valid frame
    std::int64_t flag = 0;         // Flag of its last valid frame
    int version = 0;               // 2017 or 2025 (0 before the first frame)
    std::int64_t lastFrameMs = 0;  // arrival of the last valid frame, ms since the epoch
    bool connected = false;        // a connection carries the station now
    std::string remote;            // that connection's address
  };
  Seen LastSeen() const;
  // The last DataTime (ms since the epoch) of each data CN received.
  std::map<std::int64_t, std::int64_t> LastDataTimes() const;

  // ---- connection side

  // A valid frame (CRC checked) of this station arrived on `link`: it becomes
  // the station's connection, and its ST, PW and Flag the ones our requests
  // carry.
  void OnValidFrame(const std::shared_ptr<StationLink>& link, const protocol::FrameHeader& h,
                    std::string_view st, std::int64_t nowMs);
  // The connection ended: when it carried the station, the command in flight
  // and those waiting fail ("连接断开").
  void Detach(const StationLink* link);

  // Duplicate memory over what the station measured (see DataContent);
  // Claims() is false when de-duplication is off.
  bool Claims() const { return dedup_ != nullptr; }
  FrameDedup::Seen Claim(const FrameDedup::Print& content);
  void Settle(const FrameDedup::Print& content, bool stored);

  // CN 9011, 9012 or 9013 of this station (checked, never encrypted) with
  // its CP members. True when it answers the command in flight (same QN).
  bool OnAnswer(const protocol::FrameHeader& h, const CpMembers& cp);
  // A data frame of this station: its DataTime is noted for its CN (0: none)
  // and, when it belongs to the command in flight (the command's CN; 2017 the
  // same QN, 2025 any QN while the command is open), its CP members and
  // points are added to the command's result. Returns whether the frame
  // belonged to the command.
  bool OnDataFrame(const protocol::FrameHeader& h, std::int64_t dataTimeMs, const CpMembers* cp,
                   std::uint64_t points);
  // Whether a frame of CN `cn` with QN `qn` and Flag `flag` belongs to the
  // command in flight.
  bool WantsFrame(std::int64_t cn, std::string_view qn, std::int64_t flag) const;

  // ---- commands

  // Queues `req` behind the command in flight; `done` is called once with
  // the result. Fails at once (through `done`) when no connection carries
  // the station or the queue is full. The context's cancellation and
  // deadline end the command (queued or in flight).
  void Submit(const Context& ctx, CommandRequest req, CommandDone done);

 private:
  struct Pending;
  struct InFlight;
  // Work gathered under the lock and done after it is released.
  struct Actions;

  void StartNextLocked(Actions& a);
  void FinishLocked(Actions& a, Result<CommandResult> r);
  void ArmStepLocked(std::chrono::milliseconds after);
  void OnStepTimer(std::uint64_t token);
  void Abandon(std::uint64_t id, Error err);
  void FailAllLocked(Actions& a, const Error& err);
  std::string NextQnLocked();
  // The request frame of the command in flight (its QN, the station's ST,
  // PW and version bits; encrypted when so configured).
  std::string RequestFrameLocked(InFlight& f);
  void Run(Actions& a);

  const std::string mn_;
  const CommandSettings* settings_;
  FrameDedup* dedup_;  // null: every stored frame is published
  // Where dedup_ last found this station's memory; used under its lock.
  FrameDedup::Slot dedupSlot_;
  asio::any_io_executor timers_;

  mutable std::mutex mu_;
  Seen seen_;
  std::weak_ptr<StationLink> link_;
  const StationLink* linkRaw_ = nullptr;  // identity of link_ for Detach
  std::int64_t lastQnMs_ = 0;
  std::map<std::int64_t, std::int64_t> lastDataTime_;  // CN -> ms; data CNs only
  std::deque<std::unique_ptr<Pending>> queue_;
  std::unique_ptr<InFlight> inflight_;
  std::optional<asio::steady_timer> stepTimer_;
  std::uint64_t nextId_ = 0;
  std::uint64_t stepToken_ = 0;  // identifies the armed step; a stale expiry is ignored
};

// What de-duplication compares: the MN, the CN and the data area (between
// "CP=&&" and the closing "&&") of a frame. QN, Flag, PNUM/PNO, RF and the
// rest of the header do not make a frame new.
std::string DataContent(std::string_view mn, std::int64_t cn, std::string_view frame);
// The print of DataContent, built in a buffer the thread keeps.
FrameDedup::Print DataPrint(std::string_view mn, std::int64_t cn, std::string_view frame);

}  // namespace hj::station
