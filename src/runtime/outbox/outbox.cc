#include "runtime/outbox/outbox.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::outbox {

namespace {

// Messages handed over per wake-up of the publisher at most.
constexpr std::size_t kBatch = 512;
// After a wake-up for a few new messages the publisher waits this long for
// more, so that a steady trickle of points costs one wake-up per batch and
// not one per point. A publisher cycle (a wake-up and one write to the
// broker) costs about as much for 5 points as for 20, so this holds the
// publisher to 50 cycles a second below full speed; a point waits 10 ms
// longer on average, far less than any station's reporting period.
constexpr auto kLinger = std::chrono::milliseconds(20);
// How often a transport that reports its connection down is asked again.
constexpr auto kReadyPoll = std::chrono::milliseconds(100);

std::int64_t SteadyMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

Error Refusal(std::string message) {
  return Error::WithPayload(std::move(message), std::make_shared<Refused>());
}

}  // namespace

bool IsRefusal(const Error& e) {
  return e.Find<Refused>() != nullptr;
}

bool RefusalLog::Admit(Clock::time_point now) {
  std::lock_guard l(mu_);
  if (counted_ == 0 && (lastLine_ == Clock::time_point::min() || now - lastLine_ >= interval_)) {
    lastLine_ = now;
    return true;
  }
  ++counted_;
  pending_.store(true, std::memory_order_relaxed);
  FlushLocked(now);
  return false;
}

void RefusalLog::Flush(Clock::time_point now) {
  if (!pending_.load(std::memory_order_relaxed)) return;
  std::lock_guard l(mu_);
  FlushLocked(now);
}

void RefusalLog::FlushLocked(Clock::time_point now) {
  if (counted_ == 0 || now - lastLine_ < interval_) return;
  log::Errorf("发送实时数据失败: 最近 {} 内又有 {} 个数据点被拒绝 ({})", Seconds(now - lastLine_),
              counted_, kFull);
  counted_ = 0;
  pending_.store(false, std::memory_order_relaxed);
  lastLine_ = now;
}

RefusalLog& PointRefusals() {
  static RefusalLog* r = new RefusalLog();  // used by threads until the process ends
  return *r;
}

Outbox::Outbox(Options o, std::unique_ptr<Spool> spool, std::vector<Record> replay)
    : opts_(o), spool_(std::move(spool)) {
  const auto now = Clock::now();
  if (spool_) {
    // Numbers at or below the folder's last one may be covered by its
    // delivered mark already.
    nextSeq_ = spool_->LastSeq() + 1;
    deliveredUpTo_ = spoolMark_ = 0;
  }
  for (Record& r : replay) {
    Entry e;
    e.seq = r.seq;
    e.topic = std::move(r.topic);
    e.SetBody(r.payload, r.messageId);
    e.since = now;
    bytes_ += EntryBytes(e);
    nextSeq_ = std::max(nextSeq_, r.seq + 1);
    q_.push_back(std::move(e));
  }
  auto& m = metrics::M();
  m.outboxReplayed.Inc(replay.size());
  m.outboxMessages.Set(static_cast<std::int64_t>(q_.size()));
  m.outboxBytes.Set(static_cast<std::int64_t>(bytes_));
  if (!q_.empty()) m.outboxOldestSinceMs.Set(SteadyMs(q_.front().since));
  if (spool_) m.outboxDiskBytes.Set(spool_->DiskBytes());
  if (!replay.empty())
    log::Infof("发送缓存: 从磁盘恢复 {} 条未发送的消息, 先于新数据发送", replay.size());
  // Limits lowered since the records were written: they are all kept (none
  // is dropped), and new points wait or are refused until the backlog is
  // back under the limits.
  if (q_.size() > static_cast<std::size_t>(opts_.maxMessages) ||
      bytes_ > static_cast<std::size_t>(opts_.maxBytes))
    log::Warnf(
        "发送缓存: 从磁盘恢复的消息 {} 条, {} 字节, 超过 outbox.maxMessages={} 或 "
        "outbox.maxBytes={}; "
        "全部保留, 降到上限以下之前新数据点会等待或被拒绝",
        q_.size(), bytes_, opts_.maxMessages, opts_.maxBytes);
}

Outbox::~Outbox() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (mq_) mq_->SetDeliveryListener(nullptr);
}

std::size_t Outbox::EntryBytes(const Entry& e) const {
  std::size_t n = e.body.size();
  for (const auto& p : e.topic) n += p.size();
  return n;
}

Status Outbox::Append(const mq::TopicParts& topic, std::string_view payload,
                      std::string_view messageId) {
  std::size_t size = payload.size() + messageId.size();
  for (const auto& p : topic) size += p.size();
  std::unique_lock l(mu_);
  if (closed_) {
    metrics::M().outboxRefused.Inc();
    return Refusal("发送缓存已关闭");
  }
  auto full = [&] {
    return q_.size() >= static_cast<std::size_t>(std::max<std::int64_t>(opts_.maxMessages, 1)) ||
           bytes_ + size > static_cast<std::size_t>(std::max<std::int64_t>(opts_.maxBytes, 1));
  };
  // Full while the transport keeps taking messages: the broker is slower
  // than the stations, so wait for room (this station's connection is not
  // read meanwhile, and TCP holds it back) instead of refusing.
  while (full() && !closed_ && !outage_ && Clock::now() - lastTaken_ < opts_.fullWait) {
    ++roomWaiters_;
    room_.wait_for(l, std::chrono::milliseconds(50));
    --roomWaiters_;
  }
  if (closed_) {
    metrics::M().outboxRefused.Inc();
    return Refusal("发送缓存已关闭");
  }
  if (full()) {
    metrics::M().outboxRefused.Inc();
    return Refusal(fmt::format("{}: {} 条消息, {} 字节", kFull, q_.size(), bytes_));
  }
  if (spare_.empty()) {
    q_.emplace_back();
  } else {
    q_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  Entry& e = q_.back();
  e.seq = nextSeq_;
  e.topic = topic;  // reuses a spare entry's strings
  e.SetBody(payload, messageId);
  e.since = Clock::now();
  e.attempt = 0;
  e.state = State::Pending;
  e.counted = false;
  if (spool_) {
    Record r{e.seq, std::move(e.topic), std::string(payload), std::string(messageId)};
    Status st = spool_->Append(r);
    if (!st.ok()) {
      q_.pop_back();
      // The number is not handed out again: a write that failed half-way
      // may have left its record (or its segment's name) on disk.
      ++nextSeq_;
      metrics::M().outboxRefused.Inc();
      return Error::WithPayload(st.error().message(), std::make_shared<Refused>());
    }
    e.topic = std::move(r.topic);
    appendedSinceSync_ = true;
    metrics::M().outboxSpooled.Inc();
  }
  ++nextSeq_;
  bytes_ += size;
  auto& m = metrics::M();
  m.outboxMessages.Set(static_cast<std::int64_t>(q_.size()));
  m.outboxBytes.Set(static_cast<std::int64_t>(bytes_));
  if (q_.size() == 1) {
    m.outboxOldestSinceMs.Set(SteadyMs(e.since));
    lastTaken_ = e.since;  // the stall clock starts with the first waiting message
    m.outboxLastTakenMs.Set(SteadyMs(e.since));
  }
  const bool wake = publisherWaiting_ || (lingering_ && q_.size() - cursor_ == kBatch);
  publisherWaiting_ = false;  // one wake-up per wait
  l.unlock();
  if (wake) wake_.notify_one();
  return OkStatus();
}

void Outbox::Start(std::shared_ptr<mq::MQ> mq) {
  std::lock_guard l(mu_);
  if (thread_.joinable() || !mq) return;
  mq_ = std::move(mq);
  mq_->SetDeliveryListener(this);
  thread_ = std::thread([this] { Run(); });
}

Outbox::StopResult Outbox::Stop(std::chrono::nanoseconds drain) {
  StopResult r;
  std::unique_lock l(mu_);
  closed_ = true;
  if (thread_.joinable()) {
    const std::size_t before = q_.size();
    drained_.wait_for(l, drain, [&] { return q_.empty(); });
    r.delivered = before - std::min(before, q_.size());
    stopping_ = true;
    // A hand-over still in progress at the end of the drain time waits on a
    // broker that does not read: it is cut short.
    const bool busy = sending_;
    l.unlock();
    wake_.notify_all();
    if (busy) mq_->Interrupt();
    thread_.join();
    l.lock();
  }
  r.left = q_.size();
  if (spool_) {
    std::uint64_t mark = deliveredUpTo_;
    l.unlock();
    if (mark > spoolMark_) {
      Status st = spool_->Delivered(mark);
      if (!st.ok()) log::Errorf("发送缓存: 记录已发送位置失败, {}", st.error().message());
    }
    Status st = spool_->Sync();
    if (!st.ok()) log::Errorf("发送缓存: 同步磁盘失败, {}", st.error().message());
  }
  return r;
}

std::size_t Outbox::Find(std::uint64_t seq) const {
  // Sequence numbers increase along the queue (not always by one after a
  // replay that skipped damaged records).
  auto it = std::lower_bound(q_.begin(), q_.end(), seq,
                             [](const Entry& e, std::uint64_t s) { return e.seq < s; });
  if (it == q_.end() || it->seq != seq) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(it - q_.begin());
}

void Outbox::PopDone() {
  if (sending_) return;
  std::size_t popped = 0;
  auto& m = metrics::M();
  const auto now = Clock::now();
  while (!q_.empty() && q_.front().state == State::Done) {
    const Entry& e = q_.front();
    bytes_ -= EntryBytes(e);
    deliveredUpTo_ = e.seq;
    m.publishLatency.Observe(std::chrono::duration<double>(now - e.since).count());
    if (spare_.size() < kSpareEntries && q_.front().body.capacity() <= kSpareBodyBytes)
      spare_.push_back(std::move(q_.front()));
    q_.pop_front();
    ++popped;
  }
  if (popped == 0) return;
  cursor_ -= std::min(cursor_, popped);
  m.outboxMessages.Set(static_cast<std::int64_t>(q_.size()));
  m.outboxBytes.Set(static_cast<std::int64_t>(bytes_));
  m.outboxOldestSinceMs.Set(q_.empty() ? 0 : SteadyMs(q_.front().since));
  if (q_.empty()) drained_.notify_all();
  if (roomWaiters_ > 0) room_.notify_all();
}

void Outbox::Rewind(std::size_t from, const Error& why) {
  // A message handed over again arrives after those behind it that were
  // delivered meanwhile: those of the same topic (device) go again too, so
  // that the last copy a consumer sees of each keeps the order appended.
  std::vector<const mq::TopicParts*> again;
  auto goesAgain = [&](const mq::TopicParts& t) {
    return std::any_of(again.begin(), again.end(),
                       [&](const mq::TopicParts* a) { return *a == t; });
  };
  for (std::size_t i = from; i < cursor_ && i < q_.size(); ++i) {
    Entry& e = q_[i];
    if (e.state == State::Handed) {
      e.state = State::Pending;
      --handed_;
      if (!goesAgain(e.topic)) again.push_back(&e.topic);
    } else if (e.state == State::Done && goesAgain(e.topic)) {
      e.state = State::Pending;
    }
  }
  cursor_ = std::min(cursor_, from);
  NoteFailure(why);
}

void Outbox::BeginOutage(Clock::time_point since, std::string_view why) {
  outage_ = true;
  outageSince_ = since;
  metrics::M().brokerOutageSinceMs.Set(SteadyMs(since));
  log::Warnf("发送缓存: 消息服务器不可用, 数据点在缓存中等待发送, {}", why);
}

void Outbox::NoteFailure(const Error& why) {
  const auto now = Clock::now();
  if (!outage_) BeginOutage(now, why.message());
  retry_ = retry_.count() == 0 ? opts_.retryMin : std::min(retry_ * 2, opts_.retryMax);
  retryAt_ = now + retry_;
}

void Outbox::NoteStall(Clock::time_point now) {
  stalled_ = true;
  metrics::M().brokerStalled.Set(1);
  // The outage began when the broker last took a message.
  BeginOutage(lastTaken_, fmt::format("消息服务器 {} 未确认任何消息, 等待确认的消息 {} 条",
                                      Seconds(now - lastTaken_), handed_));
}

void Outbox::Delivered(std::uint64_t token) {
  std::unique_lock l(mu_);
  std::size_t i = Find(token & kSeqMask);
  if (i == static_cast<std::size_t>(-1)) return;  // already gone (a second report)
  Entry& e = q_[i];
  // Only the report of the current handing-over settles a message: one that
  // was handed back (to go again behind a failed one) goes again.
  if (e.state != State::Handed || e.attempt != static_cast<std::uint16_t>(token >> 48)) return;
  --handed_;
  e.state = State::Done;
  if (!e.counted) {
    e.counted = true;
    metrics::M().pointsPublished.Inc();
  }
  metrics::M().outboxDelivered.Inc();
  const auto now = Clock::now();
  lastTaken_ = now;
  metrics::M().outboxLastTakenMs.Set(SteadyMs(now));
  retry_ = std::chrono::milliseconds(0);
  retryAt_ = {};
  if (outage_) {
    outage_ = false;
    if (stalled_) {
      stalled_ = false;
      metrics::M().brokerStalled.Set(0);
    }
    auto took = now - outageSince_;
    metrics::M().brokerOutageMicros.Inc(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    metrics::M().brokerOutageSinceMs.Set(0);
    log::Infof("发送缓存: 消息服务器已恢复, 缓存中等待的消息 {} 条, 等待了 {}", q_.size(),
               Seconds(took));
  }
  PopDone();
  if (publisherWaiting_ && handed_ + 1 == opts_.window) {
    publisherWaiting_ = false;
    l.unlock();
    wake_.notify_one();
  }
}

void Outbox::Failed(std::uint64_t token, const Error& why) {
  std::unique_lock l(mu_);
  std::size_t i = Find(token & kSeqMask);
  if (i == static_cast<std::size_t>(-1)) return;
  Entry& e = q_[i];
  // A report of an earlier handing-over of a message already handed again
  // (or delivered) changes nothing.
  if (e.state != State::Handed || e.attempt != static_cast<std::uint16_t>(token >> 48)) return;
  Rewind(i, why);
  if (publisherWaiting_) {
    publisherWaiting_ = false;
    l.unlock();
    wake_.notify_one();
  }
}

Outbox::Stats Outbox::Snapshot() const {
  Stats s;
  std::lock_guard l(mu_);
  const auto now = Clock::now();
  s.messages = q_.size();
  s.bytes = bytes_;
  if (!q_.empty()) {
    s.oldestAgeSeconds = std::chrono::duration<double>(now - q_.front().since).count();
    s.stalledSeconds = std::chrono::duration<double>(now - lastTaken_).count();
  }
  s.outage = outage_;
  if (spool_) s.diskBytes = spool_->DiskBytes();
  return s;
}

void Outbox::Run() {
  pthread_setname_np(pthread_self(), "publish");
  for (;;) {
    try {
      RunLoop();
      return;
    } catch (...) {
      // The loop keeps its own state consistent under the lock; a failure
      // from a transport is logged and delivery goes on after a pause.
      log::Errorf("发送缓存: 发送任务异常, {}", ErrorFromCurrentException().message());
      std::unique_lock l(mu_);
      sending_ = false;
      if (stopping_) return;
      wake_.wait_for(l, opts_.retryMax);
    }
  }
}

void Outbox::RunLoop() {
  std::vector<std::pair<std::uint64_t, Entry*>> batch;
  batch.reserve(kBatch);
  auto nextSync = Clock::now() + opts_.syncInterval;
  bool handedBatch = false;  // the last pass handed messages over
  std::unique_lock l(mu_);
  for (;;) {
    if (stopping_) return;
    auto now = Clock::now();
    // The spool: forget what was delivered, make the rest durable. The
    // mark is made durable at every sync too, so that it follows delivery
    // when nothing new arrives (an outage drained, stations quiet).
    const bool syncDue = (appendedSinceSync_ || markSinceSync_) && now >= nextSync;
    if (spool_ && (deliveredUpTo_ > spoolMark_ || syncDue)) {
      const std::uint64_t mark = deliveredUpTo_;
      const bool sync = syncDue;
      if (sync) appendedSinceSync_ = markSinceSync_ = false;
      l.unlock();
      if (mark > spoolMark_) {
        Status st = spool_->Delivered(mark);
        if (!st.ok()) log::Errorf("发送缓存: 记录已发送位置失败, {}", st.error().message());
        spoolMark_ = mark;
        if (!sync) {
          std::lock_guard g(mu_);
          markSinceSync_ = true;
        }
      }
      if (sync) {
        Status st = spool_->Sync();
        if (!st.ok()) log::Errorf("发送缓存: 同步磁盘失败, {}", st.error().message());
        nextSync = Clock::now() + opts_.syncInterval;
      }
      metrics::M().outboxDiskBytes.Set(spool_->DiskBytes());
      l.lock();
      continue;
    }
    PointRefusals().Flush(now);
    if (!outage_ && handed_ > 0 && now - lastTaken_ >= opts_.stallTimeout) NoteStall(now);
    const bool work = cursor_ < q_.size();
    const bool ready = work && mq_->Ready();
    if (work && !ready) {
      notReady_ = true;
    } else if (ready && notReady_) {
      notReady_ = false;
      retry_ = std::chrono::milliseconds(0);
      retryAt_ = {};
    }
    if (work && !ready && retryAt_ <= now) NoteFailure(Error("消息服务器未连接"));
    if (!work && handedBatch && !stopping_) {
      // Everything was handed over: while points keep coming, the next batch
      // is collected for kLinger without a wake-up per append (appends wake
      // the publisher only once a whole batch waits).
      handedBatch = false;
      lingering_ = true;
      wake_.wait_for(l, kLinger, [&] { return stopping_ || q_.size() - cursor_ >= kBatch; });
      lingering_ = false;
      continue;
    }
    if (!work || !ready || handed_ >= opts_.window || now < retryAt_) {
      Clock::time_point until = now + std::chrono::seconds(1);
      if (spool_ && (appendedSinceSync_ || markSinceSync_)) until = std::min(until, nextSync);
      if (!outage_ && handed_ > 0)
        until = std::min(
            until, lastTaken_ + std::chrono::duration_cast<Clock::duration>(opts_.stallTimeout));
      if (work && now < retryAt_) until = std::min(until, retryAt_);
      if (work && !ready) until = std::min(until, now + kReadyPoll);
      publisherWaiting_ = true;
      const bool woken = wake_.wait_until(l, until) == std::cv_status::no_timeout;
      publisherWaiting_ = false;
      // New messages: give a trickle a moment to become a batch.
      if (woken && !stopping_ && q_.size() - std::min(q_.size(), cursor_) < kBatch &&
          now >= retryAt_) {
        wake_.wait_for(l, kLinger, [&] { return stopping_ || q_.size() - cursor_ >= kBatch; });
      }
      continue;
    }

    // Hand over a batch in order, skipping what a late report showed delivered.
    const std::size_t room = opts_.window - handed_;
    while (cursor_ < q_.size() && batch.size() < std::min(kBatch, room)) {
      Entry& e = q_[cursor_++];
      if (e.state != State::Pending) continue;
      e.state = State::Handed;
      ++e.attempt;
      ++handed_;
      batch.emplace_back(Token(e.seq, e.attempt), &e);
    }
    if (batch.empty()) continue;
    handedBatch = true;
    sending_ = true;
    l.unlock();
    std::size_t sent = 0;
    std::optional<Error> err;
    for (auto& [token, e] : batch) {
      Status st;
      // A transport that throws has not taken the message: it counts as a
      // failed send, so the message is handed over again.
      try {
        st = mq_->SendWithId(e->topic, e->payload(), e->messageId(), token);
      } catch (...) {
        st = ErrorFromCurrentException();
      }
      if (!st.ok()) {
        err = st.error();
        break;
      }
      ++sent;
    }
    try {
      mq_->Flush();
    } catch (...) {
      log::Errorf("发送缓存: 发送异常, {}", ErrorFromCurrentException().message());
    }
    l.lock();
    sending_ = false;
    if (err) {
      // Nothing from the refused message on was handed over.
      std::size_t i = Find(batch[sent].second->seq);
      if (i != static_cast<std::size_t>(-1)) Rewind(i, *err);
    }
    batch.clear();
    PopDone();
  }
}

}  // namespace hj::outbox
