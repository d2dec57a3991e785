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
      stallTimer_(socket.get_executor()) {}

bool StationWriter::Send(std::string bytes, const std::shared_ptr<void>& owner) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (queue_.size() >= limits_.maxQueued) {
    ArmStall(owner);
    return false;
  }
  queue_.push_back(std::move(bytes));
  if (!writing_) WriteFront(owner);
  return true;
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

// One write_some at a time, each started under the connection's socket lock
// (a composed write would start its later steps without it).
void StationWriter::WriteFront(const std::shared_ptr<void>& owner) {
  const std::string& front = queue_.front();
  writing_ = true;
  std::lock_guard s(socketMu_);
  socket_.async_write_some(
      asio::buffer(front.data() + frontDone_, front.size() - frontDone_),
      [this, owner](const std::error_code& ec, std::size_t n) { OnWritten(ec, n, owner); });
}

void StationWriter::OnWritten(const std::error_code& ec, std::size_t n,
                              const std::shared_ptr<void>& owner) {
  std::lock_guard l(mu_);
  writing_ = false;
  if (closed_ || queue_.empty()) return;
  // A cancel for a server stop ends a pending write without closing the
  // socket: what is left of the message is written on.
  if (ec && ec != asio::error::operation_aborted) {
    closed_ = true;  // the connection is broken; the receive side sees it too
    queue_.clear();
    stallGen_ = 0;
    stallTimer_.cancel();
    return;
  }
  frontDone_ += n;
  if (frontDone_ >= queue_.front().size()) {
    queue_.pop_front();
    frontDone_ = 0;
    metrics::M().answersSent.Inc();
    if (stallGen_ != 0) {  // room again: the station reads
      stallGen_ = 0;
      stallTimer_.cancel();
    }
  }
  if (!queue_.empty()) WriteFront(owner);
}

void StationWriter::ArmStall(const std::shared_ptr<void>& owner) {
  if (stallGen_ != 0) return;
  stallGen_ = ++nextGen_;
  stallTimer_.expires_after(limits_.stallTimeout);
  stallTimer_.async_wait([this, owner, gen = stallGen_](const std::error_code& ec) {
    (void)owner;
    OnStallTimer(ec, gen);
  });
}

void StationWriter::OnStallTimer(const std::error_code& ec, std::uint64_t gen) {
  {
    std::lock_guard l(mu_);
    // A timer cancelled, or one that fired just as room was made, is stale.
    if (ec || closed_ || gen != stallGen_) return;
    closed_ = true;
    queue_.clear();
    stallGen_ = 0;
  }
  if (onStall_) onStall_();
}

}  // namespace hj::station
