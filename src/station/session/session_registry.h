// The station sessions of the process, one per trimmed MN, and the entry
// point for everything that talks to stations: platform commands, the
// diagnostic command endpoint, clock sync and refills.
//
// The registry outlives connections and station servers (it belongs to the
// driver). It is bounded like the station table: a session for every MN of
// the start configuration in force, plus the `unknownLimit` most recently
// heard other MNs; MNs longer than `maxMnLength` get none (their frames are
// still processed, without de-duplication).
//
// For internal callers (clock sync, refill, console pages):
//
//   // Send a command and get the result later (any thread; `done` runs on an
//   // I/O or timer thread and must not block):
//   registry->Submit(ctx, {.mn = "MN1", .cn = "1012", .cp = {{"SystemTime", t}}},
//                    [](Result<CommandResult> r) { … });
//   // The same, waiting (bounded by ctx's deadline and cancellation):
//   Result<CommandResult> r = registry->Run(ctx, req);
//   // Last DataTime per CN of a station (ms since the epoch):
//   std::map<std::int64_t, std::int64_t> last = registry->LastDataTimes("MN1");
//   // Every valid data frame of every station, after its points were
//   // handed to the outbox (or suppressed as a retransmission):
//   auto id = registry->AddDataFrameObserver([](const DataFrameInfo& f) { … });
//   registry->RemoveDataFrameObserver(id);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/context.h"
#include "common/entry_handle.h"
#include "common/error.h"
#include "common/string_map.h"
#include "station/session/command.h"
#include "station/session/frame_dedup.h"
#include "station/session/station_session.h"

namespace hj::station {

// One valid data frame as an observer sees it. Views are valid during the
// call only.
struct DataFrameInfo {
  std::string_view mn;  // trimmed
  std::int64_t cn = 0;
  std::string_view qn;
  std::int64_t flag = 0;
  std::int64_t dataTimeMs = 0;  // 0: the frame has no DataTime
  std::int64_t receivedMs = 0;  // arrival, ms since the epoch
  std::uint64_t points = 0;     // points handed to the outbox from this frame
  bool duplicate = false;       // a retransmission of a frame already stored: nothing published
  bool forCommand = false;      // part of the answer to the command in flight
  std::string_view frame;       // the frame as received
  std::string_view remote;      // the connection's ip:port
};
using DataFrameObserver = std::function<void(const DataFrameInfo&)>;

class SessionRegistry {
 public:
  struct Options {
    CommandSettings commands;
    std::size_t unknownLimit = 256;     // sessions of MNs outside the configuration
    std::size_t maxMnLength = 64;       // longer MNs get no session
    std::shared_ptr<FrameDedup> dedup;  // null: every stored frame is published
  };
  // Command timers run on `timers`.
  SessionRegistry(Options options, asio::any_io_executor timers);
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The MNs of the start configuration in force (trimmed by the caller);
  // their sessions are never forgotten while it lasts.
  void SetConfigured(const std::vector<std::string>& mns);

  // The session of `mn` (trimmed), created when missing; null for an empty
  // or too long MN.
  std::shared_ptr<StationSession> Session(std::string_view mn);
  // Where a connection last found the session of a configured MN, so that
  // its next frames of the same MN skip the registry's lock and search. Valid
  // until the next SetConfigured (the only change that drops such a session).
  using Handle = EntryHandle<SessionRegistry, std::shared_ptr<StationSession>>;
  // The same as Session(mn), through `h`.
  std::shared_ptr<StationSession> Session(Handle& h, std::string_view mn);
  // The session of `mn` when there is one.
  std::shared_ptr<StationSession> Find(std::string_view mn) const;
  // Sessions held (configured and others).
  std::size_t Size() const;

  // Runs a command on the station `req.mn`; see StationSession::Submit.
  // Fails at once when the station has no session. (Whether platform
  // commands are allowed is the driver's decision: station.commands.)
  void Submit(const Context& ctx, CommandRequest req, CommandDone done);
  // The same, waiting for the result, the context's deadline or its
  // cancellation.
  Result<CommandResult> Run(const Context& ctx, CommandRequest req);

  // The last DataTime per CN of a station (empty when unknown).
  std::map<std::int64_t, std::int64_t> LastDataTimes(std::string_view mn) const;

  using ObserverId = std::uint64_t;
  ObserverId AddDataFrameObserver(DataFrameObserver f);
  // Once this returns, `id`'s observer is not called any more.
  void RemoveDataFrameObserver(ObserverId id);
  // Connection side: calls every observer.
  void NotifyDataFrame(const DataFrameInfo& f) const;

  const CommandSettings& Commands() const { return options_.commands; }
  FrameDedup* Dedup() const { return options_.dedup.get(); }

 private:
  const Options options_;
  asio::any_io_executor timers_;

  // The session of `mn`, created when missing; `configured` tells whether it
  // is one of the configured MNs'. mu_ held.
  std::shared_ptr<StationSession> SessionLocked(std::string_view mn, bool& configured);

  mutable std::mutex mu_;  // guards the maps and the LRU
  // Counts SetConfigured: handles from before are void. Written under mu_.
  std::atomic<std::uint64_t> generation_{0};
  std::unordered_set<std::string> configured_;
  StringMap<std::shared_ptr<StationSession>> sessions_;  // configured MNs
  // Other MNs, most recently used first.
  std::list<std::shared_ptr<StationSession>> lru_;
  std::unordered_map<std::string_view, std::list<std::shared_ptr<StationSession>>::iterator>
      lruIndex_;  // keys: the sessions' MNs

  // Calls hold it shared, changes exclusively: an observer must not add or
  // remove observers from inside its call.
  mutable std::shared_mutex observersMu_;
  std::vector<std::pair<ObserverId, DataFrameObserver>> observers_;
  ObserverId nextObserver_ = 0;
};

}  // namespace hj::station
