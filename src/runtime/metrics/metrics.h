// Process metrics for the diagnostic pages. Counters on the hot path are
// relaxed atomics: one uncontended add each.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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

#include "common/entry_handle.h"
#include "common/string_map.h"

namespace hj::metrics {

struct Counter {
  std::atomic<std::uint64_t> v{0};
  void Inc(std::uint64_t n = 1) { v.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v.load(std::memory_order_relaxed); }
};

struct Gauge {
  std::atomic<std::int64_t> v{0};
  void Add(std::int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { v.store(n, std::memory_order_relaxed); }
  std::int64_t Get() const { return v.load(std::memory_order_relaxed); }
};

// Cumulative histogram over fixed upper bounds in seconds.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  void Observe(double seconds);
  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // last: +Inf; not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Get() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumMicros_{0};
};

struct Registry {
  Gauge stationConnectionsOpen;
  Counter stationConnectionsAccepted;
  Counter framesReceived;
  Counter framesRejectedCrc;
  Counter framesRejectedEnvelope;   // header, length, tail, too short
  Counter framesRejectedMalformed;  // a CP pair without "=" and other parse failures
  Counter framesRejectedTooLong;    // the reader's limit ended a connection
  Counter pointsBuilt;
  Counter duplicatesSuppressed;  // retransmitted frames not published again
  Counter answersSent;           // answers written to stations
  Counter answersDropped;        // answers not queued: the station's write queue was full
  Counter pointsPublished;
  Counter publishFailures;
  Histogram publishLatency;  // seconds spent in one publication
  Histogram dataTimeSkew;    // |arrival - DataTime| in seconds
  Gauge platformLinkUp;      // 1 while the platform link is connected and healthy
  Gauge platformStreams;     // open command streams
  Counter startConfigsApplied;
  Gauge brokerConnected;  // 1 while the broker connection is up
  // The outbox between WritePoints and the broker.
  Gauge outboxMessages;
  Gauge outboxBytes;
  Gauge outboxDiskBytes;
  Gauge outboxOldestSinceMs;  // steady-clock ms of the oldest waiting message; 0: none
  Gauge outboxLastTakenMs;  // steady-clock ms the transport last took a message (or waiting began)
  Counter outboxRefused;    // appends refused (full, spool write failed, closed)
  Counter outboxDropped;    // messages given up (left in memory at stop without a spool)
  Counter outboxSpooled;    // messages written to the spool
  Counter outboxReplayed;   // messages replayed from the spool at start
  Counter outboxDelivered;  // messages the transport reported delivered
  Counter brokerOutageMicros;  // finished outages, summed
  Gauge brokerOutageSinceMs;   // steady-clock ms of the current outage's start; 0: none
  // 1 while the connection is up but the broker has taken nothing for
  // mq.timeout (a frozen broker); hj212_broker_connected then reads 0.
  Gauge brokerStalled;
  // Clock sync and recovery of missed data.
  Counter clockSets;         // station clocks set (CN 1012 executed)
  Counter clockSetFailures;  // CN 1012 refused, unanswered or failed
  Counter refillRequests;    // history windows asked of stations
  Counter refillFrames;      // history frames they sent back
  Counter refillPoints;      // points published from those frames
  Counter refillFailures;    // windows that failed (no answer, refused, offline)
};

Registry& M();

// Milliseconds of the steady clock, the time base of the *Ms gauges above.
std::int64_t SteadyNowMs();

// Per-station figures for /debug/stations, keyed by MN.
struct StationInfo {
  std::string remote;
  std::uint64_t packets = 0;
  std::int64_t lastPacketMs = 0;  // arrival time, ms since the epoch
  std::string lastError;          // at most Stations::kMaxErrorBytes
  // Filled by the station server for the console (Stations::Update).
  std::int64_t connections = 0;  // open connections that carried this MN
  std::int64_t lastFrameMs = 0;  // arrival of its last frame, valid or not
  int protocol = 0;              // 2017 or 2025 from the last frame's Flag; 0: none yet
  bool encrypted = false;        // the last frame's data area was encrypted
  std::uint64_t accepted = 0;    // frames whose points all went into the outbox
  std::uint64_t duplicates = 0;  // retransmissions not published again
  std::uint64_t answers = 0;     // answers queued to the station
  std::uint64_t rejectedCrc = 0;
  std::uint64_t rejectedEnvelope = 0;
  std::uint64_t rejectedMalformed = 0;
  std::uint64_t unknownMn = 0;      // no device carries the MN
  std::uint64_t noMatchingTag = 0;  // no tag of its devices matched the frame
  std::uint64_t refused = 0;        // the outbox refused a point of the frame
  bool hasClockSkew = false;
  std::int64_t clockSkewMs = 0;  // arrival minus DataTime of the last upload
  // The station's clock minus ours, from the DataTime of its last real-time
  // upload (CN 2011) and the arrival.
  bool hasClockOffset = false;
  std::int64_t clockOffsetMs = 0;
};

// The figures of the MNs of the start configuration in force, and of the
// kMaxUnknown MNs most recently seen that it does not have: stations sending
// made-up MNs cannot grow the table.
class Stations {
 public:
  // Longest failure text kept, in bytes; a longer one is cut (at a character
  // boundary) and ends in "...".
  static constexpr std::size_t kMaxErrorBytes = 256;
  // MNs kept that the configuration does not have; the least recently seen
  // goes first.
  static constexpr std::size_t kMaxUnknown = 256;

  // Where a caller last found an MN's figures, so that its next frames of
  // the same MN skip the search. Only a configured MN's figures are kept
  // (those of unknown MNs move in their recency order on every frame); valid
  // until the next SetConfigured.
  using Handle = EntryHandle<Stations, StationInfo*>;

  void Packet(std::string_view mn, const std::string& remote, std::int64_t nowMs);
  void Packet(Handle& h, std::string_view mn, const std::string& remote, std::int64_t nowMs);
  void Failure(std::string_view mn, const std::string& remote, std::string_view err);
  // Runs `f` on the MN's figures under the table's lock (entering the MN as
  // Packet does).
  template <class F>
  void Update(std::string_view mn, F&& f) {
    std::lock_guard lk(mu_);
    f(Entry(mn));
  }
  template <class F>
  void Update(Handle& h, std::string_view mn, F&& f) {
    std::lock_guard lk(mu_);
    f(Entry(h, mn));
  }
  // A connection that carried the MN has ended (its figures are kept).
  void Disconnected(const std::string& mn);
  // The MNs of a new start configuration: figures of MNs it no longer has are
  // dropped; those of MNs it has keep what was seen of them.
  void SetConfigured(const std::vector<std::string>& mns);
  std::map<std::string, StationInfo> Snapshot() const;
  // Every configured MN (those that never reported with empty figures) and
  // the unknown MNs kept, each marked whether it is configured.
  struct Row {
    std::string mn;
    StationInfo info;
    bool configured = false;
  };
  std::vector<Row> Rows() const;

 private:
  StationInfo& Entry(std::string_view mn);             // mu_ held
  StationInfo& Entry(Handle& h, std::string_view mn);  // mu_ held

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;  // counts SetConfigured: handles before it are void
  struct Configured {
    bool reported = false;  // figures seen since the MN was configured
    StationInfo info;
  };
  // Every frame looks its MN up here (twice): one hash lookup by the MN as
  // received, without building a string.
  StringMap<Configured> configured_;
  struct Unknown {
    StationInfo info;
    std::list<std::string>::iterator pos;  // in recency_
  };
  StringMap<Unknown> unknown_;
  std::list<std::string> recency_;  // unknown MNs, most recently seen first
};

Stations& StationTable();

}  // namespace hj::metrics
