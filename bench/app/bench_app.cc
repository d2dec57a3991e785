// Points per second through Application::WritePoints for a point of ten
// fields, each with scaling bounds, decimals, a multiplier and a range with a
// valid-value condition, published into a queue that only counts bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/app/application.h"
#include "runtime/config/config.h"

namespace {

using namespace hj;

class CountingMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Context&, const mq::TopicParts&, int, mq::Handler) override {
    return OkStatus();
  }
  Status UnSubscription(const Context&, const mq::TopicParts&) override { return OkStatus(); }
  Status Publish(const Context&, const mq::TopicParts& topic, std::string_view payload) override {
    // Per-thread count: the queue itself must not be what is measured.
    thread_local std::uint64_t bytes = 0;
    bytes += payload.size() + topic.size();
    benchmark::DoNotOptimize(bytes);
    return OkStatus();
  }
};

app::Application& App() {
  static app::Application* a = [] {
    config::Cfg().Project = "project-1";
    config::Cfg().MQ.Timeout = std::chrono::seconds(60);
    auto index = std::make_shared<app::TableIndex>();
    return new app::Application(std::make_shared<CountingMQ>(), nullptr, index);
  }();
  return *a;
}

// Values as stations report them: short decimal texts read as floats.
const std::vector<double>& Readings() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    for (int i = 0; i < 1000; ++i)
      out.push_back(std::stod(fmt::format("{}.{:03d}", 4 + i % 16, (i * 37) % 1000)));
    return out;
  }();
  return v;
}

Point MakePoint(int device) {
  Point p;
  p.Table = "table-water";
  p.ID = "device-" + std::to_string(device);
  p.UnixTime = 1714954150000;
  for (int i = 0; i < 10; ++i) {
    Field f;
    f.Tag.ID = "w01" + std::to_string(18 + i) + "-Rtd";
    f.Tag.TagValue = TagValue{0.0, 100.0, 4.0, 20.0};
    f.Tag.Fixed = 2;
    f.Tag.Mod = 1.5;
    f.Tag.Range = Range{};
    f.Tag.Range->Method = "valid";
    f.Tag.Range->Conditions = {
        RangeCondition{"number", "range", -1000.0, 1000.0, std::nullopt, true, ""},
        RangeCondition{"delta", "less", std::nullopt, std::nullopt, 50.0, false, ""}};
    f.Tag.Range->Active = "boundary";
    f.Tag.Range->InvalidAction = "save";
    f.Value = Any(Readings()[static_cast<std::size_t>(i) * 7]);
    p.Fields.push_back(std::move(f));
  }
  return p;
}

void BM_WritePoints(benchmark::State& state) {
  auto& app = App();
  Point p = MakePoint(state.thread_index());
  Context ctx;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Vary the values a little so the last-value store is read and written.
    p.Fields[n % 10].Value = Any(Readings()[n % 1000]);
    auto st = app.WritePoints(ctx, p);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WritePoints)->Threads(1)->Threads(2)->UseRealTime();

// Every thread on the same device: the same cache keys.
void BM_WritePointsSameDevice(benchmark::State& state) {
  auto& app = App();
  Point p = MakePoint(0);
  Context ctx;
  for (auto _ : state) {
    auto st = app.WritePoints(ctx, p);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WritePointsSameDevice)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
