// Disk spool costs: appending a point message of 300 payload bytes (one
// write(2) each; delivered every 1,000 records so that segments roll over
// and are removed as in steady operation), and reading a spool back at start.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/outbox/spool.h"
#include "support/temp_dir.h"

namespace {

using hj::outbox::Record;
using hj::outbox::Spool;

Record Point(std::uint64_t seq) {
  return Record{seq, {"hj212", "data", "88888880000001"}, std::string(300, 'v'), {}};
}

void BM_Append300(benchmark::State& state) {
  hj::test::TempDir dir("hj-bench-spool");
  std::vector<Record> replay;
  auto s = std::move(Spool::Open((dir.path() / "spool").string(), 1LL << 30, replay)).value();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    if (!s->Append(Point(++seq)).ok()) state.SkipWithError("append failed");
    if (seq % 1000 == 0 && !s->Delivered(seq).ok()) state.SkipWithError("delivered failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 300);
}
BENCHMARK(BM_Append300);

// Open of a folder holding 100,000 undelivered point messages.
void BM_Replay100k(benchmark::State& state) {
  hj::test::TempDir dir("hj-bench-spool");
  const std::string path = (dir.path() / "spool").string();
  std::vector<Record> replay;
  {
    auto s = std::move(Spool::Open(path, 1LL << 30, replay)).value();
    for (std::uint64_t i = 1; i <= 100000; ++i)
      if (!s->Append(Point(i)).ok()) state.SkipWithError("append failed");
  }
  for (auto _ : state) {
    auto s = Spool::Open(path, 1LL << 30, replay);
    if (!s.ok() || replay.size() != 100000) state.SkipWithError("replay failed");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Replay100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
