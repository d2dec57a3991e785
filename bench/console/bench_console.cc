// The station console's cost on the frame path and its memory: one frame
// noted (figures and journal), and the journal and station table filled for
// 10,000 stations (heap bytes in use, resident memory, bytes counted against
// the journal's budget).
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/metrics/metrics.h"
#include "station/protocol/hj212.h"
#include "station/server/device_mgr.h"
#include "station/server/frame_journal.h"
#include "station/server/frame_note.h"

namespace hj::station {
namespace {

constexpr int kStations = 10000;

std::string Mn(int i) {
  return fmt::format("3301000000{:05d}", i);
}

// A real-time upload of 15 pollutants as station-sim sends it (about 600 bytes).
std::string Upload(const std::string& mn, int k) {
  std::string cp = fmt::format("DataTime=20240101120{:03d}", k % 1000);
  for (int p = 0; p < 15; ++p)
    cp += fmt::format(";a{:05d}-Rtd={}.{},a{:05d}-Flag=N", 21000 + p, 10 + p, k % 10, 21000 + p);
  std::string seg = fmt::format(
      "QN=20240101120000{:03d};ST=22;CN=2011;PW=123456;MN={};Flag=4;CP=&&{}&&", k % 1000, mn, cp);
  return fmt::format("##{:04}{}{:04X}\r\n", seg.size(), seg, protocol::CalCrc(seg));
}

std::vector<Point> PointsOf(const std::string& mn) {
  Point p;
  p.Table = "stack_monitor";
  p.ID = "outlet_" + mn;
  p.UnixTime = 1704081600000;
  for (int i = 0; i < 15; ++i) {
    hj::Tag t;
    t.ID = fmt::format("tag{}", i);
    p.Fields.push_back(Field{t, Any(10.5 + i)});
  }
  return {p};
}

std::shared_ptr<DeviceMgr> Registry() {
  std::vector<Device> devices;
  std::vector<std::string> mns;
  for (int i = 0; i < kStations; ++i) {
    Device d;
    d.Id = "outlet_" + Mn(i);
    d.Config.Settings.CustomId = Mn(i);
    devices.push_back(std::move(d));
    mns.push_back(Mn(i));
  }
  metrics::StationTable().SetConfigured(mns);
  return DeviceMgr::NewDeviceMgr(Context(), std::move(devices));
}

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// One frame through the recorder: the cost a station's frame pays for the
// console (its header and DataTime come from the frame's processing).
void BM_NoteFrame(benchmark::State& state) {
  static auto mgr = Registry();
  std::vector<std::string> frames;
  std::vector<protocol::FrameHeader> headers;
  std::vector<std::vector<Point>> points;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(Upload(Mn(i * 10), i));
    points.push_back(PointsOf(Mn(i * 10)));
  }
  for (const std::string& f : frames) headers.push_back(protocol::PeekHeader(f));
  const std::string remote = "10.0.0.1:40000";
  ConnectionStations conn;
  std::size_t i = 0;
  for (auto _ : state) {
    FrameNote n(frames[i], headers[i], remote, conn, mgr.get());
    n.DataTime(1704081600000);
    n.Published(points[i]);
    i = (i + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoteFrame);

// The console's memory for 10,000 stations that each sent 4 uploads: the
// journal and the per-station figures.
void BM_Memory10kStations(benchmark::State& state) {
  auto mgr = Registry();
  for (auto _ : state) {
    Journal().Clear();
    malloc_trim(0);
    const std::size_t heap0 = mallinfo2().uordblks;
    const long rss0 = RssBytes();
    const std::string remote = "10.0.0.1:40000";
    std::vector<ConnectionStations> conns(kStations);
    for (int k = 0; k < 4; ++k)
      for (int s = 0; s < kStations; ++s) {
        const std::string mn = Mn(s);
        ConnectionStations& conn = conns[static_cast<std::size_t>(s)];
        const std::string frame = Upload(mn, k);
        FrameNote n(frame, protocol::PeekHeader(frame), remote, conn, mgr.get());
        n.Published(PointsOf(mn));
      }
    state.counters["heapBytes"] = static_cast<double>(mallinfo2().uordblks - heap0);
    state.counters["rssBytes"] = static_cast<double>(RssBytes() - rss0);
    state.counters["journalBytes"] = static_cast<double>(Journal().Bytes());
    state.counters["journalFrames"] = static_cast<double>(Journal().FrameCount());
    state.counters["journalStations"] = static_cast<double>(Journal().StationCount());
    state.counters["frameBytes"] = static_cast<double>(Upload(Mn(0), 0).size());
  }
}
BENCHMARK(BM_Memory10kStations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hj::station

BENCHMARK_MAIN();
