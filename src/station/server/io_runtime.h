// The threads of the station server, shared by every server of the process:
// a small pool running one Asio io_context (accepts and reads), and a fixed
// pool processing the frames that the connections cut (parse, points,
// publication), so that reading never waits for processing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

namespace hj::station {

class TcpClient;

// The process-wide io_context, run by kIoThreads threads started on first use.
inline constexpr int kIoThreads = 2;
asio::io_context& IoContext();

// Most frames queued or processing in the whole process. Connections stop
// reading while it is reached and resume once it has halved, so that many
// busy stations together cannot grow memory without limit either.
inline constexpr std::size_t kMaxFramesInFlightTotal = 64 * 1024;

// One frame of a connection waiting for processing.
struct FrameJob {
  std::shared_ptr<TcpClient> client;
  std::string frame;
};

// A fixed set of threads taking frame jobs from one FIFO queue. The queue is
// bounded by the connections themselves: each keeps at most a fixed number
// of frames in flight and stops reading while it has that many.
class ProcessingPool {
 public:
  explicit ProcessingPool(unsigned threads);
  ~ProcessingPool();
  ProcessingPool(const ProcessingPool&) = delete;
  ProcessingPool& operator=(const ProcessingPool&) = delete;

  // Queues the jobs (emptying `batch`) with one lock and wakes workers.
  void Submit(std::vector<FrameJob>& batch);
  // Blocks until no job is queued or running, or `timeout` has passed; true
  // when idle.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Frames queued or running (read without the lock).
  std::size_t Load() const { return load_.load(std::memory_order_relaxed); }
  // When kMaxFramesInFlightTotal frames are in flight, notes `client` for a
  // TcpClient::Resume once the load has halved and returns true; otherwise
  // returns false.
  bool PauseIfFull(const std::shared_ptr<TcpClient>& client);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<FrameJob> queue_;
  std::size_t running_ = 0;
  std::atomic<std::size_t> load_{0};  // queue_.size() + running_, written under mu_
  std::vector<std::shared_ptr<TcpClient>> waiters_;
  std::size_t waiting_ = 0;
  bool stop_ = false;
  const unsigned nThreads_;
  std::vector<std::thread> threads_;
};

// The process-wide pool (one thread per hardware thread, at least two).
ProcessingPool& Processing();

}  // namespace hj::station
