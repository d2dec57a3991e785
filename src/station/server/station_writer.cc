#include "station/server/station_writer.h"

#include <utility>

#include "runtime/metrics/metrics.h"

namespace hj::station {

StationWriter::StationWriter(asio::ip::tcp::socket& socket, std::mutex& socketMu,
                             WriterLimits limits, std::function<void()> onStall)
    : socket_(socket),
      socketMu_(socketMu),
      limits_(limits),
      onStall_(std::move(onStall)),
      stallTimer_(socket.get_executor()) {
  std::lock_guard s(socketMu_);
  std::error_code ignored;
  socket_.non_blocking(true, ignored);  // write_some never waits
}

bool StationWriter::Send(std::string bytes, const std::shared_ptr<void>& owner) {
  bool stalled = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    Flush(owner);  // room may have been made since the last wait ended
    if (closed_) return false;
    if (queue_.size() < limits_.maxQueued) {
      queue_.push_back(std::move(bytes));
      Flush(owner);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stallGen_ == 0) {
      stallGen_ = ++nextGen_;
      fullSince_ = now;
      stallTimer_.expires_after(limits_.stallTimeout);
      stallTimer_.async_wait([this, owner, gen = stallGen_](const std::error_code& ec) {
        (void)owner;
        OnStallTimer(ec, gen);
      });
    } else if (now - fullSince_ >= limits_.stallTimeout) {
      // The timer cannot run while this thread keeps reading a station that
      // sends without pause: the deadline is checked here too.
      Fail();
      stalled = true;
    }
  }
  if (stalled && onStall_) onStall_();
  return false;
}

void StationWriter::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  queue_.clear();
  frontDone_ = 0;
  stallGen_ = 0;
  stallTimer_.cancel();
}

std::size_t StationWriter::Queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

void StationWriter::Flush(const std::shared_ptr<void>& owner) {
  if (waiting_ || closed_) return;  // the wait's completion flushes
  bool progressed = false;
  std::error_code ec;
  {
    std::lock_guard s(socketMu_);
    while (!queue_.empty()) {
      const std::string& front = queue_.front();
      const std::size_t n = socket_.write_some(
          asio::buffer(front.data() + frontDone_, front.size() - frontDone_), ec);
      if (ec) break;
      frontDone_ += n;
      if (frontDone_ < front.size()) continue;
      queue_.pop_front();
      frontDone_ = 0;
      progressed = true;
      metrics::M().answersSent.Inc();
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waiting_ = true;
      socket_.async_wait(asio::socket_base::wait_write,
                         [this, owner](const std::error_code& e) { OnWritable(e, owner); });
      ec.clear();
    }
  }
  if (ec) {
    Fail();  // the connection is broken; the receive side sees it too
    return;
  }
  if (progressed && stallGen_ != 0 && queue_.size() < limits_.maxQueued) {
    stallGen_ = 0;  // room again: the station reads
    stallTimer_.cancel();
  }
}

void StationWriter::OnWritable(const std::error_code& ec, const std::shared_ptr<void>& owner) {
  std::lock_guard l(mu_);
  waiting_ = false;
  // A cancel for a server stop ends the wait without closing the socket:
  // writing goes on.
  if (ec && ec != asio::error::operation_aborted) {
    Fail();
    return;
  }
  Flush(owner);
}

void StationWriter::Fail() {
  closed_ = true;
  queue_.clear();
  frontDone_ = 0;
  stallGen_ = 0;
  stallTimer_.cancel();
}

void StationWriter::OnStallTimer(const std::error_code& ec, std::uint64_t gen) {
  {
    std::lock_guard l(mu_);
    // A timer cancelled, or one that fired just as room was made, is stale.
    if (ec || closed_ || gen != stallGen_) return;
    Fail();
  }
  if (onStall_) onStall_();
}

}  // namespace hj::station
