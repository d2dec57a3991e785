// The bytes a connection writes to its station (answers), kept apart from the
// receive side: a small bounded queue written one message after the other
// with asynchronous writes, so that processing frames never waits for a
// station to read.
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

  // Queues `bytes`; false (the bytes are dropped) when the queue is full or
  // the writer is closed. `owner` keeps the socket and this writer alive
  // until the operations started for it have ended.
  bool Send(std::string bytes, const std::shared_ptr<void>& owner);
  // Writes nothing more and stops the stall timer; for the connection's
  // close, called without `socketMu` held.
  void Close();

  // Messages queued or being written.
  std::size_t Queued() const;

 private:
  void WriteFront(const std::shared_ptr<void>& owner);  // under mu_
  void OnWritten(const std::error_code& ec, std::size_t n, const std::shared_ptr<void>& owner);
  void ArmStall(const std::shared_ptr<void>& owner);  // under mu_
  void OnStallTimer(const std::error_code& ec, std::uint64_t gen);

  asio::ip::tcp::socket& socket_;
  std::mutex& socketMu_;
  const WriterLimits limits_;
  std::function<void()> onStall_;

  mutable std::mutex mu_;          // guards everything below; taken before socketMu_
  std::deque<std::string> queue_;  // front: being written (from frontDone_ on)
  std::size_t frontDone_ = 0;      // bytes of the front already written
  bool writing_ = false;           // a write is pending
  bool closed_ = false;
  asio::steady_timer stallTimer_;
  std::uint64_t stallGen_ = 0;  // identifies the armed stall timer; 0: none armed
  std::uint64_t nextGen_ = 0;
};

}  // namespace hj::station
