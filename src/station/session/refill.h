// Recovery of missed data: when a configured station's uploads of a history
// CN (2031, 2051, 2061) used by its devices resume after a hole in their
// DataTimes longer than `after`, the station is asked for that CN over the
// hole (BeginTime/EndTime), and what it sends back goes through the normal
// pipeline. The last DataTime of each (MN, CN) is kept on disk, so a hole
// made by our own restart is asked back too.
//
// A hole is a DataTime step longer than `after` and longer than the usual
// step of that (MN, CN) (learnt from the steps seen, and from refills that
// found nothing). The window leaves out the two DataTimes we have
// (BeginTime = last + 1 s, EndTime = first after - 1 s): DataTimes are whole
// seconds, and the frames at the edges were published already, possibly by
// the process before a restart, whose duplicate memory is gone.
//
// Threads: OnDataFrame runs on I/O threads, command completions on I/O or
// timer threads; one mutex guards the state and is never held while a
// command is submitted. The state file is written by a thread of its own
// every second when something changed, and at Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/session/data_time_store.h"
#include "station/session/session_registry.h"

namespace hj::station {

struct RefillSettings {
  std::chrono::milliseconds after{0};  // 0: off
  std::chrono::milliseconds maxWindow{std::chrono::hours(24)};
  int concurrency = 16;   // stations refilled at once
  std::string stateFile;  // empty: DataTimes kept in memory only
};

// The CNs that can be asked back.
inline bool IsRefillCn(std::int64_t cn) {
  return cn == 2031 || cn == 2051 || cn == 2061;
}

class Refiller : public std::enable_shared_from_this<Refiller> {
 public:
  Refiller(RefillSettings settings, std::shared_ptr<SessionRegistry> sessions);
  ~Refiller();

  // Reads the state file and starts observing data frames; the returned
  // text is a warning to log (a state file that did not check), or empty.
  Result<std::string> Start();
  // Stops observing, writes the state file.
  void Stop();
  // Writes the state file now when it changed (after the station server
  // stopped, so that it holds the last frame published).
  void Flush();

  // The configured stations and, per MN, the refill CNs its devices' tags use.
  void SetStations(std::map<std::string, std::set<std::int64_t>> cnsByMn);

  // One observed data frame (public for tests).
  void OnDataFrame(const DataFrameInfo& f);

  // A window to ask for, as it would be submitted (for tests).
  struct Window {
    std::string mn;
    std::int64_t cn = 0;
    std::int64_t beginMs = 0;  // BeginTime
    std::int64_t endMs = 0;    // EndTime
    std::int64_t stepMs = 0;   // the DataTime step that made the hole
  };

 private:
  void Enqueue(Window w);
  void StartMoreLocked(std::vector<Window>& out);
  void SubmitAll(std::vector<Window> windows);
  void Submit(const Window& w);
  void Finished(const Window& w, const Result<CommandResult>& r);
  void FlushLoop();

  const RefillSettings settings_;
  const std::shared_ptr<SessionRegistry> sessions_;
  DataTimeStore store_;
  SessionRegistry::ObserverId observer_ = 0;

  std::mutex mu_;
  std::map<std::string, std::set<std::int64_t>> cnsByMn_;
  std::deque<Window> queue_;       // waiting, in order of detection
  std::set<std::string> running_;  // MNs with a refill in flight
  std::deque<Window> toSubmit_;    // started, handed to the sessions by SubmitAll
  bool submitting_ = false;        // a thread is in SubmitAll's loop
  bool stopped_ = false;

  std::condition_variable flushCv_;
  std::thread flusher_;
};

}  // namespace hj::station
