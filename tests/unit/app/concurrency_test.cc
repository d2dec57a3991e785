#include <atomic>
#include <thread>

#include "app_test_util.h"

namespace hj::app::test {
namespace {

// Many threads publish for a shared device (table resolved through the
// index) and for devices of their own while the index is refilled and the
// group id changes; every point must be published and every last value kept.
TEST_F(AppTest, WritePoints_ConcurrentWithIndexRefills) {
  mq_->KeepMessages(false);
  constexpr int kThreads = 6, kPoints = 1500;
  TableIndex::Tables tables = {{"t1", {"shared", "x"}}, {"t2", {"y"}}};
  index_->Refill(tables);

  Field f = F("v", Any(1.0));
  f.Tag.Fixed = 1;
  f.Tag.Range = Range{};
  f.Tag.Range->Method = "valid";
  f.Tag.Range->Conditions = {RangeCondition{"delta", "range", -1e9, 1e9, std::nullopt, true, ""}};
  f.Tag.Range->Active = "latest";

  std::atomic<bool> stop{false};
  std::thread refiller([&] {
    int i = 0;
    while (!stop.load()) {
      index_->Refill(tables);
      config::SetGroupID(i++ % 2 ? "g" : "");
      std::this_thread::yield();
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPoints; ++i) {
        Field mine = f;
        mine.Value = Any(static_cast<double>(i));
        Point p;
        p.UnixTime = 1;
        if (i % 2) {
          p.ID = "shared";
        } else {
          p.Table = "t1";
          p.ID = "own" + std::to_string(t);
        }
        p.Fields = {mine, F("gone", Any())};  // the second field logs a warning
        if (!app_->WritePoints(Context(), p).ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  refiller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mq_->Count(), static_cast<std::size_t>(kThreads * kPoints));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(app_->CacheValue().Load("t1", "own" + std::to_string(t), "v"), kPoints - 2.0);
  EXPECT_TRUE(app_->CacheValue().Load("t1", "shared", "v"));
}

}  // namespace
}  // namespace hj::app::test
