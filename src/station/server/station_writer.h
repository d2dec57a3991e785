// The bytes a connection writes to its station (answers), kept apart from the
// receive side: a small bounded queue, so that processing frames never waits
// for a station to read. Each message is written at once without blocking
// when the socket takes it; what it does not take waits in the queue for the
// socket to become writable. Writing from Send itself, rather than from an
// asynchronous write's completion, keeps answers flowing even while the
// connection's thread is busy reading a station that sends without pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace hj::station {

struct WriterLimits {
  std::size_t maxQueued = 64;  // messages waiting, the one being written included
  // A station whose queue stays full this long does not read: it is dropped.
  std::chrono::milliseconds stallTimeout{30000};
};

class StationWriter {
 public:
  // `socket` and `socketMu` belong to the connection: every operation this
  // writer starts on the socket is started under `socketMu`, like the
  // connection's own. Timers run on the socket's executor. `onStall` is
  // called once, on an I/O thread and without any lock held, when the queue
  // stayed full for the stall timeout; it is expected to close the
  // connection.
  StationWriter(asio::ip::tcp::socket& socket, std::mutex& socketMu, WriterLimits limits,
                std::function<void()> onStall);
  StationWriter(const StationWriter&) = delete;
  StationWriter& operator=(const StationWriter&) = delete;

  // Writes or queues `bytes`; false (the bytes are dropped) when the queue is
  // full or the writer is closed. A full queue older than the stall timeout
  // calls `onStall` from here. `owner` keeps the socket and this writer
  // alive until the operations started for it have ended.
  bool Send(std::string bytes, const std::shared_ptr<void>& owner);
  // Writes nothing more and stops the stall timer; for the connection's
  // close, called without `socketMu` held.
  void Close();

  // Messages queued or being written.
  std::size_t Queued() const;

 private:
  // Writes from the queue what the socket takes without blocking, then
  // waits for it to become writable if anything is left. Under mu_.
  void Flush(const std::shared_ptr<void>& owner);
  void OnWritable(const std::error_code& ec, const std::shared_ptr<void>& owner);
  void Fail();  // under mu_: the connection is broken or dropped
  void OnStallTimer(const std::error_code& ec, std::uint64_t gen);

  asio::ip::tcp::socket& socket_;
  std::mutex& socketMu_;
  const WriterLimits limits_;
  std::function<void()> onStall_;

  mutable std::mutex mu_;          // guards everything below; taken before socketMu_
  std::deque<std::string> queue_;  // front: partly written (from frontDone_ on)
  std::size_t frontDone_ = 0;      // bytes of the front already written
  bool waiting_ = false;           // a wait for writability is pending
  bool closed_ = false;
  std::chrono::steady_clock::time_point fullSince_;  // valid while stallGen_ != 0
  asio::steady_timer stallTimer_;
  std::uint64_t stallGen_ = 0;  // the queue is full since fullSince_; identifies the timer
  std::uint64_t nextGen_ = 0;
};

}  // namespace hj::station
