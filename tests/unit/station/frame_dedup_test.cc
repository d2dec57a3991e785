#include "station/session/frame_dedup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace hj::station {
namespace {

using namespace std::chrono_literals;
using Seen = FrameDedup::Seen;

FrameDedup::Limits L(std::chrono::milliseconds window, std::size_t perStation,
                     std::size_t maxStations = 10000) {
  FrameDedup::Limits l;
  l.window = window;
  l.perStation = perStation;
  l.maxStations = maxStations;
  return l;
}

// Claims a frame and stores it.
Seen Store(FrameDedup& d, std::string_view mn, std::string_view frame) {
  Seen s = d.Claim(mn, frame);
  if (s == Seen::New) d.Settle(mn, frame, true);
  return s;
}

TEST(FrameDedup, SameBytesOfTheSameMnWithinTheWindow) {
  FrameDedup d(L(10min, 64));
  EXPECT_EQ(Store(d, "M1", "frame-a"), Seen::New);
  EXPECT_EQ(Store(d, "M1", "frame-a"), Seen::Stored);
  EXPECT_EQ(Store(d, "M1", "frame-b"), Seen::New);
  EXPECT_EQ(Store(d, "M2", "frame-a"), Seen::New);  // memory is per MN
}

TEST(FrameDedup, ForgetsAfterTheWindow) {
  FrameDedup d(L(50ms, 64));
  EXPECT_EQ(Store(d, "M1", "frame-a"), Seen::New);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(Store(d, "M1", "frame-a"), Seen::New);
}

TEST(FrameDedup, KeepsTheNewestFramesPerStation) {
  FrameDedup d(L(10min, 2));
  for (std::string_view f : {"f1", "f2", "f3"}) EXPECT_EQ(Store(d, "M1", f), Seen::New);
  EXPECT_EQ(Store(d, "M1", "f3"), Seen::Stored);
  EXPECT_EQ(Store(d, "M1", "f2"), Seen::Stored);
  EXPECT_EQ(Store(d, "M1", "f1"), Seen::New);  // the oldest was forgotten
}

TEST(FrameDedup, NumberOfStationsIsCapped) {
  FrameDedup d(L(10min, 64, 32));
  for (int i = 0; i < 1000; ++i) Store(d, "MN" + std::to_string(i), "frame");
  EXPECT_LE(d.Stations(), 32u);
  EXPECT_GT(d.Stations(), 0u);
  // The most recent station is still remembered.
  EXPECT_EQ(Store(d, "MN999", "frame"), Seen::Stored);
}

// Claims through a slot see the same memory as claims without one, and a
// slot whose memory was forgotten for room finds the memory as it is now.
TEST(FrameDedup, SlotFollowsItsStationUntilItIsForgotten) {
  FrameDedup d(L(10min, 64, 16));  // 16 shards: one station each
  FrameDedup::Slot slot;
  const auto a = FrameDedup::PrintOf("frame-a");
  EXPECT_EQ(d.Claim("M1", a, slot), Seen::New);
  d.Settle("M1", a, true, slot);
  EXPECT_EQ(d.Claim("M1", a, slot), Seen::Stored);
  EXPECT_EQ(d.Claim("M1", "frame-a"), Seen::Stored);
  EXPECT_EQ(d.Claim("M1", "frame-b"), Seen::New);
  EXPECT_EQ(d.Claim("M1", FrameDedup::PrintOf("frame-b"), slot), Seen::InFlight);
  d.Settle("M1", FrameDedup::PrintOf("frame-b"), false, slot);  // not stored: forgotten
  EXPECT_EQ(d.Claim("M1", "frame-b"), Seen::New);
  // Other stations push M1 out of its shard.
  for (int i = 0; i < 200; ++i) Store(d, "X" + std::to_string(i), "frame");
  ASSERT_LE(d.Stations(), 16u);
  EXPECT_EQ(d.Claim("M1", a, slot), Seen::New);
  d.Settle("M1", a, true, slot);
  EXPECT_EQ(d.Claim("M1", "frame-a"), Seen::Stored);
}

// The memory of a station against a plain list of what it should hold,
// through growth, wrapping around and frames forgotten from the middle. The
// long run with a large memory compares many frames whose one-byte tags
// match those of others, or of places already forgotten.
TEST(FrameDedup, RemembersWhatAPlainListWould) {
  for (std::size_t perStation : {1u, 3u, 10u, 64u, 200u}) {
    FrameDedup d(L(10min, perStation));
    std::deque<std::string> model;
    const int frames = perStation > 100 ? 4000 : 150;
    // Frames are claimed two at a time and settled in order, so that the
    // first of a pair is forgotten from behind the second.
    for (int i = 0; i < frames; i += 2) {
      for (int k = i; k < i + 2; ++k) {
        const std::string f = "f" + std::to_string(k);
        ASSERT_EQ(d.Claim("M", f), Seen::New) << perStation << " " << f;
        model.push_back(f);
        if (model.size() > perStation) model.pop_front();
      }
      for (int k = i; k < i + 2; ++k) {
        const std::string f = "f" + std::to_string(k);
        const bool stored = k % 3 != 1;  // every third is not stored
        d.Settle("M", f, stored);
        if (auto at = std::find(model.begin(), model.end(), f); !stored && at != model.end())
          model.erase(at);
      }
    }
    for (const std::string& f : model)
      EXPECT_EQ(d.Claim("M", f), Seen::Stored) << perStation << " " << f;
    for (int i = 0; i < frames; ++i) {
      const std::string f = "f" + std::to_string(i);
      if (std::find(model.begin(), model.end(), f) != model.end()) continue;
      EXPECT_EQ(d.Claim("M", f), Seen::New) << perStation << " " << f;
      break;  // a claim changes the memory: one is enough
    }
  }
}

TEST(FrameDedup, AFrameNotStoredIsForgotten) {
  FrameDedup d(L(10min, 64));
  EXPECT_EQ(d.Claim("M1", "f"), Seen::New);
  EXPECT_EQ(d.Claim("M1", "f"), Seen::InFlight);
  d.Settle("M1", "f", false);
  EXPECT_EQ(d.Claim("M1", "f"), Seen::New);
  d.Settle("M1", "f", true);
  EXPECT_EQ(d.Claim("M1", "f"), Seen::Stored);
}

// Threads racing with the same frames: each frame is claimed as new once.
TEST(FrameDedup, OneClaimPerFrameAcrossThreads) {
  FrameDedup d(L(10min, 1000));
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (Store(d, "MN" + std::to_string(i % 8), "frame" + std::to_string(i)) == Seen::New)
          ++fresh;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 500);
}

}  // namespace
}  // namespace hj::station
