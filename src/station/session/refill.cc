/*
 * Watches the DataTimes of incoming frames and asks stations for the stretches they skipped.
 * OnDataFrame compares each DataTime with the last one in store_ and queues a window for a hole;
 * StartMoreLocked picks the windows that may run, SubmitAll sends them, and Finished frees the
 * station and starts the next. mu_ guards the queues and is released before a command is
 * submitted, because a command can finish inside the call and Finished takes mu_ again.
 */
#include "station/session/refill.h"

#include <algorithm>
#include <utility>

#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::station {

namespace {

Context RefillContext() {
  return Context().WithModule("数据补采");
}

}  // namespace

Refiller::Refiller(RefillSettings settings, std::shared_ptr<SessionRegistry> sessions)
    : settings_(std::move(settings)), sessions_(std::move(sessions)), store_(settings_.stateFile) {}

Refiller::~Refiller() {
  Stop();
}

// The stored DataTimes are loaded before the observer is added, so the first frame is already
// compared with them; when loading fails, nothing is started. The observer holds a weak pointer,
// so the object must be owned by a shared_ptr or no frame reaches it.
Result<std::string> Refiller::Start() {
  auto loaded = store_.Load();
  if (!loaded.ok()) return loaded;
  std::weak_ptr<Refiller> weak = weak_from_this();
  observer_ = sessions_->AddDataFrameObserver([weak](const DataFrameInfo& f) {
    if (auto self = weak.lock()) self->OnDataFrame(f);
  });
  if (!settings_.stateFile.empty()) flusher_ = std::thread([this] { FlushLoop(); });
  return loaded;
}

// Only the first call does the work. mu_ is released before the observer is removed: removal waits
// for observer calls under way, and those may be waiting for mu_ in OnDataFrame. The last Flush
// comes after the join, so it picks up what the flusher had not written.
void Refiller::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (observer_ != 0) sessions_->RemoveDataFrameObserver(observer_);
  flushCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

void Refiller::Flush() {
  if (auto st = store_.Flush(); !st.ok())
    log::WithContext(RefillContext())
        .Warnf("数据补采: 保存数据时间记录失败, {}", st.error().message());
}

// Only waiting windows are dropped, and only by MN; those already started run to their end.
void Refiller::SetStations(std::map<std::string, std::set<std::int64_t>> cnsByMn) {
  std::lock_guard l(mu_);
  cnsByMn_ = std::move(cnsByMn);
  // DataTimes of stations and CNs no longer configured are forgotten.
  store_.Retain([this](const DataTimeStore::Key& k) {
    auto it = cnsByMn_.find(k.first);
    return it != cnsByMn_.end() && it->second.count(k.second) > 0;
  });
  std::erase_if(queue_, [this](const Window& w) { return cnsByMn_.count(w.mn) == 0; });
}

void Refiller::OnDataFrame(const DataFrameInfo& f) {
  if (settings_.after.count() <= 0 || f.forCommand || f.dataTimeMs <= 0 || !IsRefillCn(f.cn))
    return;
  std::vector<Window> start;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    auto it = cnsByMn_.find(std::string(f.mn));
    if (it == cnsByMn_.end() || it->second.count(f.cn) == 0) return;
    const DataTimeStore::Key key{std::string(f.mn), f.cn};
    const DataTimeStore::Entry e = store_.Get(key).value_or(DataTimeStore::Entry{});
    // An older or equal DataTime: a retransmission, a re-upload (RF=1) or a
    // refill's frame; none moves the last DataTime back.
    if (f.dataTimeMs <= e.lastMs) return;
    const std::int64_t step = f.dataTimeMs - e.lastMs;
    // The first DataTime of a key opens no hole. With `after` at 2 h and a known step of 1 h, a
    // step from 10:00 to 14:00 is a hole; with a known step of 4 h it is not. A hole never changes
    // the known step.
    const bool hole =
        e.lastMs > 0 && step > settings_.after.count() && (e.stepMs == 0 || step > e.stepMs);
    DataTimeStore::Entry next{f.dataTimeMs, e.stepMs};
    if (e.lastMs > 0 && !hole) next.stepMs = e.stepMs == 0 ? step : std::min(e.stepMs, step);
    store_.Put(key, next);
    if (hole) {
      Window w{key.first, f.cn, e.lastMs + 1000, f.dataTimeMs - 1000, step};
      // A window that is too long keeps its newest part: with maxWindow at 24 h, a 30 h hole is
      // asked back for its last 24 h. A step of 1 s leaves the end before the beginning, and
      // nothing is queued.
      w.beginMs = std::max(w.beginMs, w.endMs - settings_.maxWindow.count());
      if (w.endMs >= w.beginMs) {
        // One waiting window per (MN, CN): a later hole widens it.
        bool merged = false;
        for (Window& q : queue_)
          if (q.mn == w.mn && q.cn == w.cn) {
            q.beginMs =
                std::max(std::min(q.beginMs, w.beginMs), w.endMs - settings_.maxWindow.count());
            q.endMs = std::max(q.endMs, w.endMs);
            merged = true;
          }
        if (!merged) queue_.push_back(std::move(w));
        StartMoreLocked(start);
      }
    }
  }
  SubmitAll(std::move(start));
}

// Takes windows in order of detection but passes over stations that already have one running, so a
// busy station does not hold up the others. The caller must hold mu_ and hand `out` to SubmitAll
// after releasing it.
void Refiller::StartMoreLocked(std::vector<Window>& out) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (static_cast<int>(running_.size()) >= settings_.concurrency) return;
    if (running_.count(it->mn)) {
      ++it;
      continue;
    }
    // The MN is read before the window is moved out on the next line.
    running_.insert(it->mn);
    out.push_back(std::move(*it));
    it = queue_.erase(it);
  }
}

void Refiller::Submit(const Window& w) {
  metrics::M().refillRequests.Inc();
  // yyyyMMddHHmmss in the local zone, as stations write DataTime.
  const std::string begin = FormatSystemTime(w.beginMs, false),
                    end = FormatSystemTime(w.endMs, false);
  log::WithContext(RefillContext())
      .Infof("数据补采: MN={}, CN={}, BeginTime={}, EndTime={}", w.mn, w.cn, begin, end);
  // The session's own timeouts end a station that stops answering; this
  // bounds a station that keeps sending.
  auto [ctx, cancel] = RefillContext().WithTimeout(std::chrono::hours(1));
  CommandRequest req{w.mn, std::to_string(w.cn), {{"BeginTime", begin}, {"EndTime", end}}};
  std::weak_ptr<Refiller> weak = weak_from_this();
  sessions_->Submit(ctx, std::move(req),
                    [weak, w, cancel = std::move(cancel)](Result<CommandResult> r) {
                      cancel();
                      if (auto self = weak.lock()) self->Finished(w, r);
                    });
}

void Refiller::Finished(const Window& w, const Result<CommandResult>& r) {
  if (r.ok()) {
    metrics::M().refillFrames.Inc(r->data.size());
    metrics::M().refillPoints.Inc(r->points);
    log::WithContext(RefillContext())
        .Infof("数据补采完成: MN={}, CN={}, 报文 {} 条, 数据点 {} 个", w.mn, w.cn, r->data.size(),
               r->points);
  } else {
    metrics::M().refillFailures.Inc();
    log::WithContext(RefillContext())
        .Warnf("数据补采失败: MN={}, CN={}, {}", w.mn, w.cn, r.error().message());
  }
  std::vector<Window> start;
  {
    std::lock_guard l(mu_);
    // Done on failure too, or the station would never be asked again. A failed window is not
    // queued again.
    running_.erase(w.mn);
    // Nothing in a hole of a slow CN whose usual step was not known yet:
    // that step is the usual one.
    if (r.ok() && r->data.empty()) {
      // For a CN sent once a day and `after` at 2 h, the first 24 h step looks like a hole. When
      // the refill brings nothing, 24 h becomes the known step, and the next step of 24 h is no
      // longer a hole.
      const DataTimeStore::Key key{w.mn, w.cn};
      if (auto e = store_.Get(key); e && e->stepMs == 0)
        store_.Put(key, DataTimeStore::Entry{e->lastMs, w.stepMs});
    }
    if (!stopped_) StartMoreLocked(start);
  }
  SubmitAll(std::move(start));
}

void Refiller::SubmitAll(std::vector<Window> windows) {
  {
    std::lock_guard l(mu_);
    for (Window& w : windows) toSubmit_.push_back(std::move(w));
    // A command that fails at once (its station went offline) finishes
    // inside Submit and starts the next window from there: the thread
    // already submitting takes it, so a long queue never nests calls.
    if (submitting_) return;
    submitting_ = true;
  }
  for (;;) {
    Window w;
    {
      std::lock_guard l(mu_);
      if (toSubmit_.empty()) {
        // Cleared under the same lock that saw the queue empty, so a window added by another
        // thread is either taken here or finds submitting_ false and is sent by that thread.
        submitting_ = false;
        return;
      }
      w = std::move(toSubmit_.front());
      toSubmit_.pop_front();
    }
    try {
      Submit(w);
    } catch (...) {
      // Ends the window as failed, which frees its MN in running_.
      Finished(w, ErrorFromCurrentException());
    }
  }
}

void Refiller::FlushLoop() {
  bool warned = false;
  std::unique_lock l(mu_);
  while (!stopped_) {
    // The wait has no condition: an early wake-up only flushes sooner. The lock is dropped while
    // writing, so that frames do not wait for the disk.
    flushCv_.wait_for(l, std::chrono::seconds(1));
    l.unlock();
    try {
      auto st = store_.Flush();
      if (!st.ok() && !warned)
        log::WithContext(RefillContext())
            .Warnf("数据补采: 保存数据时间记录失败, {}", st.error().message());
      // A run of failures is logged once; a success rearms the warning.
      warned = !st.ok();
    } catch (...) {
      log::WithContext(RefillContext())
          .Errorf("数据补采: 保存数据时间记录 panic, {}", ErrorFromCurrentException().message());
    }
    l.lock();
  }
}

}  // namespace hj::station
