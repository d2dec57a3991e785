#include "runtime/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/metrics/metrics.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace hj::outbox {
namespace {

using namespace std::chrono_literals;

// A transport for the outbox alone: only Send and its reports matter, the
// rest of the interface does nothing.
class SendOnlyMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const mq::TopicParts&, int, mq::Handler) override {
    return OkStatus();
  }
  Status Publish(const Context&, const mq::TopicParts&, std::string_view) override {
    return OkStatus();
  }
  Status UnSubscription(const Context&, const mq::TopicParts&) override { return OkStatus(); }
};

// A transport whose failures the test decides: it records every message
// handed over, reports each one from its own thread (as the real clients do
// from their network threads), and refuses Send while not ready. Every
// `failEvery`-th handing-over breaks the "connection" as a real one breaks:
// that message and everything handed over after it fail, until the sender
// hands the failed message over again.
class ScriptedMQ final : public SendOnlyMQ {
 public:
  ScriptedMQ() : reporter_([this] { Report(); }) {}
  ~ScriptedMQ() override {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    reporter_.join();
  }

  Status Send(const mq::TopicParts&, std::string_view payload, std::uint64_t token) override {
    if (!ready_.load()) return Error("not connected");
    std::lock_guard l(mu_);
    if (throwAt_ > 0 && ++calls_ == throwAt_) throw std::runtime_error("client library threw");
    const std::uint64_t seq = token & ((std::uint64_t{1} << 48) - 1);
    if (nackEvery_ > 0 && (token >> 48) == 1 && seq % nackEvery_ == 0) {
      // Refused alone (an AMQP nack, a failed Kafka delivery report): the
      // messages handed over after it are delivered.
      reports_.push_back({token, true});
      cv_.notify_all();
      return OkStatus();
    }
    if (broken_ && seq == brokenSeq_ && token != brokenToken_) broken_ = false;
    if (!broken_ && failEvery_ > 0 && ++sends_ % failEvery_ == 0) {
      broken_ = true;
      brokenSeq_ = seq;
      brokenToken_ = token;
    }
    const bool fail = broken_;
    if (!fail) received_.emplace_back(payload);
    reports_.push_back({token, fail});
    cv_.notify_all();
    return OkStatus();
  }
  bool Ready() const override { return ready_.load(); }

  void SetReady(bool r) { ready_.store(r); }
  // Each report comes this much later: a broker slower than the producers.
  void SetDelay(std::chrono::microseconds d) { delayMicros_.store(static_cast<int>(d.count())); }
  void FailEvery(int n) {
    std::lock_guard l(mu_);
    failEvery_ = n;
  }
  // The first handing-over of every n-th message (by sequence) is refused.
  void NackEvery(std::uint64_t n) {
    std::lock_guard l(mu_);
    nackEvery_ = n;
  }
  // The n-th call of Send throws.
  void ThrowAt(int n) {
    std::lock_guard l(mu_);
    throwAt_ = n;
  }
  // A frozen broker: messages are taken, nothing is reported until Thaw.
  void Freeze() { frozen_.store(true); }
  void Thaw() {
    frozen_.store(false);
    cv_.notify_all();
  }
  // Waits until every report has been given, so that the outbox may go.
  void Quiesce() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return reports_.empty() && !busy_; });
  }
  std::vector<std::string> Received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void Report() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || (!reports_.empty() && !frozen_.load()); });
      if (reports_.empty()) return;
      auto r = reports_.front();
      reports_.erase(reports_.begin());
      busy_ = true;
      l.unlock();
      if (int d = delayMicros_.load()) std::this_thread::sleep_for(std::chrono::microseconds(d));
      if (auto* listener = Listener()) {
        if (r.second)
          listener->Failed(r.first, Error("broker said no"));
        else
          listener->Delivered(r.first);
      }
      l.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::atomic<bool> ready_{true};
  std::atomic<int> delayMicros_{0};
  std::atomic<bool> frozen_{false};
  std::uint64_t nackEvery_ = 0;
  int throwAt_ = 0, calls_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int failEvery_ = 0;
  std::uint64_t sends_ = 0;
  bool broken_ = false;
  std::uint64_t brokenSeq_ = 0, brokenToken_ = 0;
  std::vector<std::string> received_;
  std::vector<std::pair<std::uint64_t, bool>> reports_;
  bool done_ = false;
  bool busy_ = false;
  std::thread reporter_;
};

Options Small() {
  Options o;
  o.retryMin = 1ms;
  o.retryMax = 20ms;
  return o;
}

bool WaitFor(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Message(int producer, int i) {
  return std::to_string(producer) + ":" + std::to_string(i) +
         std::string(static_cast<std::size_t>(i * 37 % 1500), '.');
}

// Producers append concurrently while the transport refuses some messages:
// every message arrives, and for each producer the last copy of its messages
// (what a consumer that keeps the latest sees) is in the order appended.
TEST(Outbox, FailuresAreRetriedAndEachProducersOrderHolds) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->FailEvery(997);
  Outbox box(Small(), nullptr, {});
  box.Start(mq);
  // Also when an assertion ends the test early: no report may reach the
  // outbox once it is gone.
  struct Settle {
    Outbox& box;
    ScriptedMQ& mq;
    ~Settle() {
      box.Stop(0s);
      mq.Quiesce();
    }
  } settle{box, *mq};
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Of changing lengths: delivered entries carry the next messages.
        std::string m = Message(p, i);
        while (!box.Append({"t"}, m).ok()) std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }, 120s));
  box.Stop(0s);
  mq->Quiesce();

  std::map<std::string, std::size_t> last;
  auto got = mq->Received();
  for (std::size_t i = 0; i < got.size(); ++i) last[got[i]] = i;
  ASSERT_EQ(last.size(), static_cast<std::size_t>(kProducers * kEach));
  for (int p = 0; p < kProducers; ++p)
    for (int i = 1; i < kEach; ++i) {
      auto a = last[Message(p, i - 1)];
      auto b = last[Message(p, i)];
      ASSERT_LT(a, b) << "producer " << p << " message " << i;
    }
}

TEST(Outbox, FullRefusesTheNewestByCountAndBytes) {
  struct Case {
    std::int64_t maxMessages, maxBytes;
    int accepted;
  };
  for (Case c : {Case{3, 1 << 20, 3}, Case{1000, 350, 3}}) {
    auto mq = std::make_shared<ScriptedMQ>();
    mq->SetReady(false);
    Options o = Small();
    o.maxMessages = c.maxMessages;
    o.maxBytes = c.maxBytes;
    Outbox box(o, nullptr, {});
    box.Start(mq);
    int accepted = 0;
    std::string refusal;
    for (int i = 0; i < 10; ++i) {
      Status st = box.Append({"t"}, std::string(100, 'a' + i));
      if (st.ok())
        ++accepted;
      else
        refusal = st.error().message();
    }
    EXPECT_EQ(accepted, c.accepted) << c.maxMessages << "/" << c.maxBytes;
    EXPECT_NE(refusal.find(kFull), std::string::npos) << refusal;
    // The oldest are the ones kept and delivered once the broker is back.
    mq->SetReady(true);
    ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
    auto got = mq->Received();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.accepted));
    EXPECT_EQ(got.front(), std::string(100, 'a'));
    box.Stop(0s);
    mq->Quiesce();
  }
}

// A broker that is up but slower than the stations holds the producers back
// (the station's connection is then not read) instead of points being
// refused.
TEST(Outbox, AFullOutboxWaitsForALiveButSlowTransport) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->SetDelay(std::chrono::microseconds(500));
  Options o = Small();
  o.maxMessages = 8;
  Outbox box(o, nullptr, {});
  box.Start(mq);
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok()) << "refused at " << i;
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
  box.Stop(0s);
  mq->Quiesce();
  auto got = mq->Received();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

// A long back-off from an outage does not delay delivery once the transport
// reports its connection back.
TEST(Outbox, DeliveryResumesWhenTheTransportIsReadyAgain) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->SetReady(false);
  Options o;
  o.retryMin = o.retryMax = std::chrono::minutes(10);
  Outbox box(o, nullptr, {});
  box.Start(mq);
  ASSERT_TRUE(box.Append({"t"}, "x").ok());
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().outage; }));
  mq->SetReady(true);
  EXPECT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
  EXPECT_FALSE(box.Snapshot().outage);
  box.Stop(0s);
  mq->Quiesce();
}

TEST(Outbox, StopDrainsOrReportsWhatIsLeft) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->SetReady(false);
  Outbox box(Small(), nullptr, {});
  box.Start(mq);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(box.Append({"t"}, "m").ok());
  auto r = box.Stop(50ms);
  EXPECT_EQ(r.left, 5u);
  EXPECT_FALSE(box.Append({"t"}, "late").ok());

  auto mq2 = std::make_shared<ScriptedMQ>();
  Outbox box2(Small(), nullptr, {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(box2.Append({"t"}, "m").ok());
  box2.Start(mq2);
  auto r2 = box2.Stop(10s);
  EXPECT_EQ(r2.left, 0u);
  EXPECT_EQ(mq2->Received().size(), 5u);
  mq2->Quiesce();
}

// The last copy of each message that a consumer keeping the latest sees must
// be in the order appended.
void ExpectLastCopiesInOrder(const std::vector<std::string>& got, int n) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < got.size(); ++i) last[got[i]] = i;
  ASSERT_EQ(last.size(), static_cast<std::size_t>(n));
  for (int i = 1; i < n; ++i)
    ASSERT_LT(last[std::to_string(i - 1)], last[std::to_string(i)]) << "message " << i;
}

// A message refused alone (a nack, a failed delivery report) while those
// behind it were delivered goes again with the delivered ones of its topic
// behind it, so it cannot overtake them.
TEST(Outbox, ARefusedMessageDoesNotOvertakeThoseDeliveredBehindIt) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->NackEvery(37);
  Outbox box(Small(), nullptr, {});
  box.Start(mq);
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok());
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
  box.Stop(0s);
  mq->Quiesce();
  ExpectLastCopiesInOrder(mq->Received(), kN);
}

// A transport whose Send throws has not taken that message: it is handed
// over again and delivery goes on.
TEST(Outbox, ASendThatThrowsIsHandedOverAgain) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->ThrowAt(3);
  Outbox box(Small(), nullptr, {});
  box.Start(mq);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok());
  EXPECT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }))
      << box.Snapshot().messages << " waiting";
  box.Stop(0s);
  mq->Quiesce();
  ExpectLastCopiesInOrder(mq->Received(), 10);
}

// A broker that takes messages and acknowledges none counts as an outage
// once nothing was taken for the stall timeout: logged, measured, and shown
// as a broker that is not connected; it ends with the next delivery.
TEST(Outbox, AFrozenBrokerCountsAsAnOutage) {
  auto logs = test::LogCapture::Install();
  auto mq = std::make_shared<ScriptedMQ>();
  Options o = Small();
  o.stallTimeout = 200ms;
  Outbox box(o, nullptr, {});
  box.Start(mq);
  mq->Freeze();
  const auto outageBefore = metrics::M().brokerOutageMicros.Get();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok());
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().outage; }));
  EXPECT_EQ(metrics::M().brokerStalled.Get(), 1);
  EXPECT_NE(metrics::M().brokerOutageSinceMs.Get(), 0);
  EXPECT_EQ(logs->Count("消息服务器不可用", "WARN"), 1u);
  mq->Thaw();
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
  EXPECT_FALSE(box.Snapshot().outage);
  EXPECT_EQ(metrics::M().brokerStalled.Get(), 0);
  EXPECT_EQ(metrics::M().brokerOutageSinceMs.Get(), 0);
  // The outage counts from the last message taken, so at least the timeout.
  EXPECT_GE(metrics::M().brokerOutageMicros.Get() - outageBefore, 200000u);
  EXPECT_EQ(logs->Count("消息服务器已恢复", "INFO"), 1u);
  box.Stop(0s);
  mq->Quiesce();
}

// The delivered mark follows delivery at every sync, also when nothing new
// arrives: after an outage drained to an idle broker, a crash (the outbox
// and spool gone without a stop) replays nothing.
TEST(Outbox, SpoolMarkFollowsAnIdleDrainSoACrashReplaysNothing) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "spool";
  constexpr int kN = 300;
  {
    std::vector<Record> replay;
    auto spool = Spool::Open(dir.string(), 0, replay);
    ASSERT_TRUE(spool.ok()) << spool.error().message();
    auto mq = std::make_shared<ScriptedMQ>();
    mq->SetReady(false);
    Options o = Small();
    o.syncInterval = 20ms;
    Outbox box(o, std::move(spool).value(), {});
    box.Start(mq);
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok());
    // Several sync intervals of outage: what was appended is synced before
    // the broker comes back, so only the mark can make the drain durable.
    ASSERT_TRUE(WaitFor([&] { return box.Snapshot().oldestAgeSeconds > 0.1; }));
    mq->SetReady(true);
    ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
    auto mark = [&] {
      std::ifstream f(dir / "delivered");
      std::uint64_t v = 0;
      f >> v;
      return v;
    };
    EXPECT_TRUE(WaitFor([&] { return mark() == kN; })) << "mark " << mark();
    mq->Quiesce();
    // The outbox goes without Stop, as in a kill -9.
  }
  std::vector<Record> replay;
  auto again = Spool::Open(dir.string(), 0, replay);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(replay.empty()) << replay.size() << " delivered records replayed";
}

// A spool that fails a write (e.g. half a record written, and then its
// truncation failing too) may keep that record's number: the outbox never
// hands the number out again, so later appends are not refused for it.
class FailOnceSpool final : public Spool {
 public:
  Status Append(const Record& r) override {
    if (r.seq <= burnt_) return Error("发送缓存记录序号未递增");
    if (r.seq == failAt_) {
      burnt_ = r.seq;
      return Error("写入发送缓存失败: No space left on device");
    }
    seqs.push_back(r.seq);
    return OkStatus();
  }
  Status Delivered(std::uint64_t) override { return OkStatus(); }
  Status Sync() override { return OkStatus(); }
  std::int64_t DiskBytes() const override { return 0; }
  std::uint64_t LastSeq() const override { return 0; }
  std::vector<std::uint64_t> seqs;

 private:
  std::uint64_t failAt_ = 3, burnt_ = 0;
};

TEST(Outbox, AFailedSpoolWriteDoesNotBlockLaterAppends) {
  auto spool = std::make_unique<FailOnceSpool>();
  FailOnceSpool* raw = spool.get();
  Outbox box(Small(), std::move(spool), {});
  ASSERT_TRUE(box.Append({"t"}, "a").ok());
  ASSERT_TRUE(box.Append({"t"}, "b").ok());
  Status failed = box.Append({"t"}, "c");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(IsRefusal(failed.error()));
  for (const char* m : {"d", "e", "f"}) EXPECT_TRUE(box.Append({"t"}, m).ok()) << m;
  EXPECT_EQ(raw->seqs, (std::vector<std::uint64_t>{1, 2, 4, 5, 6}));
  box.Stop(0s);
}

// Refusals: the first of a burst is logged by the caller, the rest are
// summed up in one line per interval; a quiet interval starts a new burst.
TEST(RefusalLog, LogsTheFirstThenOneSummaryPerInterval) {
  auto logs = test::LogCapture::Install();
  RefusalLog r(10s);
  const auto t0 = RefusalLog::Clock::time_point() + 1h;
  EXPECT_TRUE(r.Admit(t0));
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(r.Admit(t0 + i * 10ms));
  r.Flush(t0 + 9s);
  EXPECT_EQ(logs->Count("发送实时数据失败"), 0u);
  r.Flush(t0 + 10s);
  EXPECT_EQ(logs->Count("又有 500 个数据点被拒绝", "ERROR"), 1u);
  EXPECT_FALSE(r.Admit(t0 + 11s));  // within the interval of the summary line
  r.Flush(t0 + 15s);
  r.Flush(t0 + 20s);
  EXPECT_EQ(logs->Count("又有 1 个数据点被拒绝", "ERROR"), 1u);
  r.Flush(t0 + 60s);
  EXPECT_EQ(logs->Count("发送实时数据失败"), 2u);
  EXPECT_TRUE(r.Admit(t0 + 61s));  // after a quiet interval: a new burst
}

TEST(Outbox, RefusalsOfAFullOutboxAreMarked) {
  auto mq = std::make_shared<ScriptedMQ>();
  mq->SetReady(false);
  Options o = Small();
  o.maxMessages = 1;
  Outbox box(o, nullptr, {});
  box.Start(mq);
  ASSERT_TRUE(box.Append({"t"}, "a").ok());
  Status st = box.Append({"t"}, "b");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsRefusal(st.error()));
  EXPECT_FALSE(IsRefusal(Error("设备id为空")));
  box.Stop(0s);
}

// A transport whose Send blocks until Interrupt: a broker that stopped
// reading, with a client write that has no deadline of its own.
class BlockingMQ final : public SendOnlyMQ {
 public:
  Status Send(const mq::TopicParts&, std::string_view, std::uint64_t) override {
    std::unique_lock l(mu_);
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return interrupted_; });
    return Error("connection closed");
  }
  void Interrupt() override {
    std::lock_guard l(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  bool WaitBlocked() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return blocked_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, interrupted_ = false;
};

// A stop does not wait for a hand-over blocked past the drain time: the
// transport is interrupted and what is left is reported.
TEST(Outbox, StopCutsAHandOverBlockedPastTheDrainTime) {
  auto mq = std::make_shared<BlockingMQ>();
  Outbox box(Small(), nullptr, {});
  box.Start(mq);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.Append({"t"}, std::to_string(i)).ok());
  ASSERT_TRUE(mq->WaitBlocked());
  auto stop = std::async(std::launch::async, [&] { return box.Stop(100ms); });
  const bool done = stop.wait_for(30s) == std::future_status::ready;
  if (!done) mq->Interrupt();  // so that the test can end
  EXPECT_TRUE(done) << "the stop waited for the blocked hand-over";
  EXPECT_EQ(stop.get().left, 3u);
}

// A replay larger than the limits (lowered since the records were written)
// is kept whole and said so; nothing is dropped.
TEST(Outbox, AReplayOverTheLimitsIsKeptAndSaidSo) {
  auto logs = test::LogCapture::Install();
  std::vector<Record> replay;
  for (std::uint64_t i = 1; i <= 5; ++i) replay.push_back(Record{i, {"t"}, std::to_string(i), ""});
  Options o = Small();
  o.maxMessages = 3;
  auto mq = std::make_shared<ScriptedMQ>();
  Outbox box(o, nullptr, std::move(replay));
  EXPECT_EQ(logs->Count("超过 outbox.maxMessages=3", "WARN"), 1u);
  box.Start(mq);
  ASSERT_TRUE(WaitFor([&] { return box.Snapshot().messages == 0; }));
  box.Stop(0s);
  mq->Quiesce();
  EXPECT_EQ(mq->Received(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

}  // namespace
}  // namespace hj::outbox
