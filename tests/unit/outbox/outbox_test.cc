#include "runtime/outbox/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hj::outbox {
namespace {

using namespace std::chrono_literals;

// A transport whose failures the test decides: it records every message
// handed over, reports each one from its own thread (as the real clients do
// from their network threads), and refuses Send while not ready. Every
// `failEvery`-th handing-over breaks the "connection" as a real one breaks:
// that message and everything handed over after it fail, until the sender
// hands the failed message over again.
class ScriptedMQ final : public mq::MQ {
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

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const mq::TopicParts&, int, mq::Handler) override {
    return OkStatus();
  }
  Status Publish(const Context&, const mq::TopicParts&, std::string_view) override {
    return OkStatus();
  }
  Status UnSubscription(const Context&, const mq::TopicParts&) override { return OkStatus(); }

  Status Send(const mq::TopicParts&, std::string_view payload, std::uint64_t token) override {
    if (!ready_.load()) return Error("not connected");
    std::lock_guard l(mu_);
    const std::uint64_t seq = token & ((std::uint64_t{1} << 48) - 1);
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
      cv_.wait(l, [&] { return done_ || !reports_.empty(); });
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
        std::string m = std::to_string(p) + ":" + std::to_string(i);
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
      auto a = last[std::to_string(p) + ":" + std::to_string(i - 1)];
      auto b = last[std::to_string(p) + ":" + std::to_string(i)];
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

}  // namespace
}  // namespace hj::outbox
