#include "station/server/io_runtime.h"

#include <algorithm>

#include <asio/executor_work_guard.hpp>

#include "runtime/log/logger.h"
#include "station/server/tcp_client.h"

namespace hj::station {

namespace {

// Never destroyed: connections may still hold handlers when the process ends.
struct IoThreads {
  asio::io_context io{kIoThreads};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  IoThreads() {
    for (int i = 0; i < kIoThreads; ++i)
      threads.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // Handlers guard themselves; this keeps the thread alive if one did not.
            log::Errorf("station I/O handler failed: {}", ErrorFromCurrentException().message());
          }
        }
      });
  }
};

}  // namespace

asio::io_context& IoContext() {
  static IoThreads* t = new IoThreads();
  return t->io;
}

ProcessingPool::ProcessingPool(unsigned threads) : nThreads_(threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ProcessingPool::~ProcessingPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ProcessingPool::Submit(std::vector<FrameJob>& batch) {
  if (batch.empty()) return;
  std::size_t n = batch.size();
  bool wake = false;
  {
    std::lock_guard l(mu_);
    for (auto& j : batch) queue_.push_back(std::move(j));
    load_.fetch_add(n, std::memory_order_relaxed);
    wake = waiting_ > 0;
  }
  batch.clear();
  if (!wake) return;
  if (n > 1)
    cv_.notify_all();
  else
    cv_.notify_one();
}

bool ProcessingPool::PauseIfFull(const std::shared_ptr<TcpClient>& client) {
  std::lock_guard l(mu_);
  if (load_.load(std::memory_order_relaxed) < kMaxFramesInFlightTotal) return false;
  waiters_.push_back(client);
  return true;
}

bool ProcessingPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return idleCv_.wait_for(l, timeout, [&] { return queue_.empty() && running_ == 0; });
}

void ProcessingPool::Work() {
  constexpr std::size_t kTake = 16;
  std::vector<FrameJob> local;
  local.reserve(kTake);
  std::unique_lock l(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++waiting_;
      cv_.wait(l);
      --waiting_;
    }
    if (stop_) return;
    // Take a few jobs at once, but leave work for the other threads.
    std::size_t take = std::clamp<std::size_t>(queue_.size() / (nThreads_ + 1), 1, kTake);
    for (std::size_t i = 0; i < take; ++i) {
      local.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    running_ += take;
    l.unlock();
    for (auto& j : local) {
      TcpClient::ProcessJob(std::move(j.client), std::move(j.frame));
    }
    local.clear();
    l.lock();
    running_ -= take;
    load_.fetch_sub(take, std::memory_order_relaxed);
    if (running_ == 0 && queue_.empty()) idleCv_.notify_all();
    if (!waiters_.empty() && load_.load(std::memory_order_relaxed) <= kMaxFramesInFlightTotal / 2) {
      std::vector<std::shared_ptr<TcpClient>> resume;
      resume.swap(waiters_);
      l.unlock();
      for (auto& c : resume) c->Resume();
      resume.clear();
      l.lock();
    }
  }
}

ProcessingPool& Processing() {
  static ProcessingPool* p = new ProcessingPool(std::max(2u, std::thread::hardware_concurrency()));
  return *p;
}

}  // namespace hj::station
