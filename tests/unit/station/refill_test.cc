// Recovery of missed data without sockets: which holes in a station's
// DataTimes are asked back and with which window, and the state file that
// carries the last DataTimes across a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "log_capture.h"
#include "runtime/metrics/metrics.h"
#include "station/protocol/hj212.h"
#include "station/session/data_time_store.h"
#include "station/session/refill.h"
#include "station/session/session_registry.h"

namespace hj::station {
namespace {

const bool kZonePinned = [] {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return true;
}();

// A connection that keeps what the session writes to the station.
class RecordingLink : public StationLink {
 public:
  bool SendToStation(std::string bytes) override {
    sent.push_back(std::move(bytes));
    return true;
  }
  const std::string& RemoteAddr() const override { return remote; }
  std::vector<std::string> sent;
  std::string remote = "127.0.0.1:1";
};

std::int64_t Ms(const char* yyyyMMddHHmmss) {
  return protocol::parseTimeToMilliseconds(yyyyMMddHHmmss).value();
}

struct Fixture {
  asio::io_context io;  // never run: a request stays in flight
  std::shared_ptr<SessionRegistry> sessions =
      std::make_shared<SessionRegistry>(SessionRegistry::Options{}, io.get_executor());
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<Refiller> refill;

  explicit Fixture(RefillSettings s) {
    refill = std::make_shared<Refiller>(std::move(s), sessions);
    EXPECT_TRUE(refill->Start().ok());
    refill->SetStations({{"M1", {2051, 2061}}});
    protocol::FrameHeader h;
    h.MN = "M1";
    h.Flag = 4;
    sessions->Session("M1")->OnValidFrame(link, h, "22", 0);
  }
  void Frame(std::int64_t cn, const char* dataTime, bool forCommand = false) {
    DataFrameInfo f;
    f.mn = "M1";
    f.cn = cn;
    f.dataTimeMs = Ms(dataTime);
    f.forCommand = forCommand;
    refill->OnDataFrame(f);
  }
  // "CN BeginTime EndTime" of each request written to the station.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const std::string& frame : link->sent) {
      auto field = [&](std::string_view key) {
        std::string k = std::string(key) + "=";
        auto at = frame.find(k);
        return at == std::string::npos ? std::string("?") : frame.substr(at + k.size(), 14);
      };
      out.push_back(field("CN").substr(0, 4) + " " + field("BeginTime") + " " + field("EndTime"));
    }
    return out;
  }
};

RefillSettings Minutes3() {
  RefillSettings s;
  s.after = std::chrono::minutes(3);
  s.maxWindow = std::chrono::hours(1);
  return s;
}

TEST(Refill, HolesAreAskedBackWithoutTheEdgesWeHave) {
  const struct {
    const char* name;
    std::vector<std::pair<std::int64_t, const char*>> frames;
    std::vector<std::string> requests;
  } cases[] = {
      {"a hole in minute data",
       {{2051, "20261216100000"}, {2051, "20261216100100"}, {2051, "20261216101000"}},
       {"2051 20261216100101 20261216100959"}},
      {"steps shorter than `after` are no hole",
       {{2051, "20261216100000"}, {2051, "20261216100200"}, {2051, "20261216100400"}},
       {}},
      {"a long step of a CN whose usual step is not known yet is asked",
       {{2051, "20261216100000"}, {2051, "20261216100500"}, {2051, "20261216101000"}},
       {"2051 20261216100001 20261216100459"}},
      {"a hole longer than maxWindow: its most recent hour",
       {{2051, "20261216100000"}, {2051, "20261216100100"}, {2051, "20261217100100"}},
       {"2051 20261217090059 20261217100059"}},
      {"an older frame does not move the mark back",
       {{2051, "20261216100000"},
        {2051, "20261216100100"},
        {2051, "20261216093000"},
        {2051, "20261216100200"}},
       {}},
      {"a CN its devices do not read, and a real-time CN, are never asked",
       {{2031, "20261216100000"},
        {2031, "20261216120000"},
        {2011, "20261216100000"},
        {2011, "20261216120000"}},
       {}},
  };
  for (const auto& c : cases) {
    Fixture f(Minutes3());
    for (const auto& [cn, t] : c.frames) f.Frame(cn, t);
    EXPECT_EQ(f.Requests(), c.requests) << c.name;
  }
}

TEST(Refill, FramesOfARefillDoNotMakeHolesAndOneStationAsksOneWindowAtATime) {
  Fixture f(Minutes3());
  f.Frame(2051, "20261216100000");
  f.Frame(2051, "20261216100100");
  f.Frame(2051, "20261216102000");
  ASSERT_EQ(f.Requests().size(), 1u);
  // The station's history answer: older DataTimes, part of the command.
  f.Frame(2051, "20261216100200", true);
  f.Frame(2051, "20261216100300", true);
  // Meanwhile another CN of the same station has a hole: it waits for the
  // first window to finish (the request stays in flight here).
  f.Frame(2061, "20261216080000");
  f.Frame(2061, "20261216090000");
  EXPECT_EQ(f.Requests().size(), 1u);
}

// Windows waiting behind a station that never answers, for stations that
// are gone by the time their turn comes: each fails at once, and the next
// one starts from the same thread without nesting calls.
TEST(Refill, ALongQueueOfOfflineStationsDrainsWithoutNesting) {
  auto logs = testing::CaptureLogs(log::ErrorLevel);  // 20,000 failure warnings
  asio::io_context io;
  SessionRegistry::Options so;
  so.commands.answerTimeout = std::chrono::milliseconds(1);
  so.commands.retries = 0;
  auto sessions = std::make_shared<SessionRegistry>(so, io.get_executor());
  RefillSettings rs = Minutes3();
  rs.concurrency = 1;
  auto refill = std::make_shared<Refiller>(rs, sessions);
  ASSERT_TRUE(refill->Start().ok());
  constexpr int kOffline = 20000;
  std::map<std::string, std::set<std::int64_t>> stations{{"M0", {2051}}};
  for (int i = 1; i <= kOffline; ++i) stations["M" + std::to_string(i)] = {2051};
  refill->SetStations(stations);
  auto link = std::make_shared<RecordingLink>();
  protocol::FrameHeader h;
  h.MN = "M0";
  h.Flag = 4;
  sessions->Session("M0")->OnValidFrame(link, h, "22", 0);
  auto hole = [&](const std::string& mn) {
    DataFrameInfo f;
    f.mn = mn;
    f.cn = 2051;
    f.dataTimeMs = Ms("20261216100000");
    refill->OnDataFrame(f);
    f.dataTimeMs = Ms("20261216101000");
    refill->OnDataFrame(f);
  };
  hole("M0");  // in flight; its station stays silent
  for (int i = 1; i <= kOffline; ++i) hole("M" + std::to_string(i));
  const auto failuresBefore = metrics::M().refillFailures.Get();
  io.run_for(std::chrono::seconds(5));  // M0's request goes unanswered
  EXPECT_EQ(metrics::M().refillFailures.Get() - failuresBefore, kOffline + 1u);
  refill->Stop();
}

TEST(DataTimeStore, SurvivesARestartAndADamagedFileIsIgnored) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("hj-datatimes-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "state" / "station-data-times").string();
  {
    DataTimeStore s(path);
    ASSERT_TRUE(s.Load().ok());  // the folder is made
    s.Put({"M1", 2051}, {Ms("20261216100000"), 60000});
    s.Put({"M 2", 2061}, {Ms("20261216090000"), 0});
    ASSERT_TRUE(s.Flush().ok());
  }
  {
    DataTimeStore s(path);
    auto loaded = s.Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, "");
    EXPECT_EQ(s.Get({"M1", 2051})->lastMs, Ms("20261216100000"));
    EXPECT_EQ(s.Get({"M1", 2051})->stepMs, 60000);
    EXPECT_EQ(s.Get({"M 2", 2061})->lastMs, Ms("20261216090000"));
  }
  // A byte changed (or the file cut short): nothing of it is believed.
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& damaged :
       {std::string(text).replace(text.find("60000"), 1, "9"), text.substr(0, text.size() / 2)}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    DataTimeStore s(path);
    auto loaded = s.Load();
    ASSERT_TRUE(loaded.ok());
    EXPECT_NE(loaded->find("已忽略"), std::string::npos) << *loaded;
    EXPECT_EQ(s.Size(), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hj::station
