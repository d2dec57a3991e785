// Cost of turning one frame into points (parse, registry look-up, fields),
// the work the processing pool does per packet before publication.
#include <benchmark/benchmark.h>

#include "harness_app.h"
#include "runtime/log/logger.h"
#include "sim_packets.h"
#include "station/model/driver_instance.h"
#include "station/model/merge_config.h"
#include "station/server/device_mgr.h"
#include "station/server/tcp_client.h"

namespace {

using namespace hj::station;

struct Fixture {
  std::shared_ptr<TcpClient> client;
  std::vector<std::string> frames;  // one per station, used in turn
};

Fixture Make(int pollutants) {
  hj::log::Config cfg;
  cfg.Format = "json";
  class Null : public hj::log::Sink {
   public:
    void Write(std::string_view) override {}
  };
  hj::log::InitLoggerWithSink(cfg, std::make_shared<Null>());
  auto config =
      DecodeDriverInstance(bench::BenchConfig(10212, 1000, pollutants, "STATION%05d", 1, 0));
  std::vector<Device> devices;
  for (auto& t : config->Tables)
    for (auto& d : mergeConfig(t).Devices) devices.push_back(d);
  auto ctx = std::make_shared<ClientContext>();
  ctx->deviceMgr = DeviceMgr::NewDeviceMgr(hj::Context(), std::move(devices));
  Fixture f;
  f.client = TcpClient::newClient(hj::Context(), ctx, "bench", asio::ip::tcp::socket(IoContext()),
                                  4096, nullptr)
                 .value();
  stationsim::PacketOptions po;
  po.pollutants = pollutants;
  std::string tail = stationsim::ValuesTail(po);
  stationsim::CrcTail crc(tail);
  stationsim::Clock clock;
  clock.Set(1765765800123);
  for (int i = 1; i <= 1000; ++i) {
    stationsim::PacketTemplate packet(*stationsim::FormatMn("STATION%05d", i), po, tail, crc);
    std::string frame;
    packet.AppendTo(frame, clock);
    f.frames.push_back(std::move(frame));
  }
  return f;
}

// Frames of 1,000 stations in turn, as the server sees them.
void BM_FrameToPoints(benchmark::State& state) {
  Fixture f = Make(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  std::int64_t bytes = 0;
  // Reused from frame to frame, as a station I/O thread does.
  TcpClient::FramePoints points;
  for (auto _ : state) {
    const std::string& frame = f.frames[i];
    i = i + 1 == f.frames.size() ? 0 : i + 1;
    auto st = f.client->parse(frame, nullptr, points);
    if (!st.ok() || points.count != 1) state.SkipWithError("no point");
    benchmark::DoNotOptimize(points);
    bytes += static_cast<std::int64_t>(frame.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FrameToPoints)->Arg(1)->Arg(15)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
