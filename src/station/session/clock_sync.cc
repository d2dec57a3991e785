/*
 * Both triggers end in SetClock, which submits the command to the session registry and counts the
 * outcome in the metrics. A time request goes there directly, while a data frame must first pass
 * the checks on kind, skew and interval in OnDataFrame. Start subscribes to the frames; Stop,
 * which the destructor also runs, unsubscribes.
 */
#include "station/session/clock_sync.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::station {

namespace {

Context SyncContext() {
  return Context().WithModule("校时");
}

}  // namespace

ClockSync::ClockSync(ClockSyncSettings settings, std::shared_ptr<SessionRegistry> sessions)
    : settings_(std::move(settings)), sessions_(std::move(sessions)) {}

ClockSync::~ClockSync() {
  Stop();
}

// The object must already be owned by a shared_ptr, otherwise the weak pointer is empty and the
// observer does nothing. The weak capture keeps the subscription from prolonging this object's
// life.
void ClockSync::Start() {
  std::weak_ptr<ClockSync> weak = weak_from_this();
  observer_ = sessions_->AddDataFrameObserver([weak](const DataFrameInfo& f) {
    if (auto self = weak.lock()) self->OnDataFrame(f);
  });
}

void ClockSync::Stop() {
  if (observer_ != 0) sessions_->RemoveDataFrameObserver(observer_);
  observer_ = 0;
}

void ClockSync::OnTimeRequest(std::string_view mn) {
  if (!settings_.enabled) return;
  SetClock(std::string(mn), "校时请求");
}

void ClockSync::OnDataFrame(const DataFrameInfo& f) {
  // Real-time uploads only: history and refilled frames carry old DataTimes.
  if (f.cn != 2011 || f.forCommand || f.duplicate || f.dataTimeMs <= 0) return;
  // Negative when the station's clock is behind. With maxSkew 60000, a DataTime 61 s before
  // arrival gives -61000 and goes on; exactly 60000 either way is tolerated.
  const std::int64_t skew = f.dataTimeMs - f.receivedMs;
  if (!settings_.enabled || settings_.maxSkew.count() <= 0 ||
      std::llabs(skew) <= settings_.maxSkew.count())
    return;
  const std::int64_t now = metrics::SteadyNowMs();
  {
    std::lock_guard l(mu_);
    auto it = lastSetMs_.find(f.mn);
    if (it != lastSetMs_.end() && now - it->second < settings_.interval.count()) return;
    // Bounded by the stations that have sessions: at most the configured MNs
    // and the registry's unknown ones are ever set.
    if (it == lastSetMs_.end() && lastSetMs_.size() >= 100000) lastSetMs_.clear();
    // Noted before the command is submitted, so a failed attempt uses up the interval too.
    lastSetMs_[std::string(f.mn)] = now;
  }
  SetClock(std::string(f.mn), "时钟偏差 " + std::to_string(skew) + "ms");
}

void ClockSync::SetClock(const std::string& mn, std::string_view why) {
  log::WithContext(SyncContext()).Infof("校时: MN={}, {}", mn, why);
  auto [ctx, cancel] = SyncContext().WithTimeout(std::chrono::minutes(5));
  // SystemTime is written when the request leaves (and again on a resend).
  CommandRequest req{.mn = mn, .cn = "1012", .cp = {}, .stampSystemTime = true};
  sessions_->Submit(ctx, std::move(req), [mn, cancel = std::move(cancel)](Result<CommandResult> r) {
    cancel();
    // A missing ExeRtn counts as success, so the failure text below can read exeRtn whenever r is
    // ok.
    if (r.ok() && r->exeRtn.value_or(1) == 1) {
      metrics::M().clockSets.Inc();
      return;
    }
    metrics::M().clockSetFailures.Inc();
    log::WithContext(SyncContext())
        .Warnf("校时失败: MN={}, {}", mn,
               r.ok() ? "ExeRtn=" + std::to_string(*r->exeRtn) : r.error().message());
  });
}

}  // namespace hj::station
