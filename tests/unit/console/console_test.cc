// The station console's endpoints and its frame journal: who may see station
// data, the password mask, the bounds, the decode endpoint.
#include "station/console/console.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/diag/diag_server.h"
#include "runtime/metrics/metrics.h"
#include "station/keys/key_store.h"
#include "station/model/driver_instance.h"
#include "station/protocol/hj212.h"
#include "station/server/device_mgr.h"
#include "station/server/frame_journal.h"
#include "station/server/frame_note.h"
#include "support/example_registry.h"

namespace hj::station {
namespace {

using nlohmann::json;

// Builds a whole frame: ##, the segment's length in four digits, the segment, its CRC in four hex
// digits and CRLF. The password defaults to one fixed text, so tests can search output for it.
std::string Frame(const std::string& mn, const std::string& cp, bool brokenCrc = false,
                  const std::string& pw = "s3cret") {
  std::string seg =
      fmt::format("QN=20240101120000000;ST=22;CN=2011;PW={};MN={};Flag=4;CP=&&{}&&", pw, mn, cp);
  // Length and CRC cover the segment alone. XOR with 0x1111 flips one bit in each hex digit, so
  // the broken CRC can never equal the right one.
  return fmt::format("##{:04}{}{:04X}\r\n", seg.size(), seg,
                     protocol::CalCrc(seg) ^ (brokenCrc ? 0x1111u : 0u));
}

// The registry of examples/start-config.json (STATION00000 … STATION00003).
std::shared_ptr<DeviceMgr> ExampleRegistry() {
  return test::RegistryOf(HJ_EXAMPLE_START_CONFIG);
}

TEST(MaskPassword, ReplacesEveryPasswordValueAndNothingElse) {
  // A value ends at ; or &&, for example, and these stay in place. PW counts as a field right
  // behind the four length digits, but not behind a letter, as in xPW. The mask has a fixed width,
  // so it does not tell the password's length.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"QN=1;ST=22;CN=2011;PW=123456;MN=X;Flag=4", "QN=1;ST=22;CN=2011;PW=******;MN=X;Flag=4"},
      {"##0101PW=abc;MN=X", "##0101PW=******;MN=X"},
      {"a PW=1&&b;PW=2", "a PW=******&&b;PW=******"},
      {"PW=;MN=X", "PW=;MN=X"},                              // empty: nothing to hide
      {"CP=&&xPW=5;a01-Rtd=1&&", "CP=&&xPW=5;a01-Rtd=1&&"},  // a field named …PW
      {"data = ##0040QN=1;PW=9 9;MN=X\r\n", "data = ##0040QN=1;PW=****** 9;MN=X\r\n"},
      {"no password here", "no password here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPassword(c.in), c.want) << c.in;
}

JournalEntry Entry(std::string text, std::string detail = "") {
  JournalEntry e;
  e.text = std::move(text);
  e.detail = std::move(detail);
  e.outcome = FrameOutcome::Crc;
  return e;
}

TEST(FrameJournal, KeepsTheLastFramesOfEachStationWithinEveryBound) {
  // 1 MiB is more than these frames need, so the per-station and unknown-MN limits act here and
  // not the budget.
  FrameJournal j(1 << 20);
  // Six go in and four stay: frames 0 and 1 are pushed out, so the oldest kept is frame 2.
  for (int i = 0; i < 6; ++i) j.Record("A", true, Entry("frame " + std::to_string(i)));
  auto frames = j.Frames("A");
  ASSERT_EQ(frames.size(), FrameJournal::kFramesPerStation);
  EXPECT_EQ(frames.front().text, "frame 2");
  EXPECT_EQ(frames.back().text, "frame 5");

  // Text and outcome cut to 1 KiB, never inside a UTF-8 character.
  std::string longText = "##" + std::string(1021, 'x') + "监测";
  // The text is 2 + 1021 = 1023 ASCII bytes followed by three-byte characters. A cut at 1024 would
  // keep one byte of the first, so it moves back to 1023.
  j.Record("B", true, Entry(longText, std::string(5000, 'r')));
  frames = j.Frames("B");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].truncated);
  EXPECT_EQ(frames[0].text.size(), 1023u);
  EXPECT_EQ(frames[0].detail.size(), FrameJournal::kMaxDetailBytes);

  // A station's newest frame reuses the place of its oldest: nothing of the
  // frame it replaces (a longer text, its cut, its outcome) stays behind.
  struct Kept {
    // What a stored frame must show again. The entries in sent are arranged so that a place is
    // reused by a frame lacking what the old one had: with four places, the seventh entry, s3,
    // takes that of the third, 300 bytes long with the detail middle.
    std::string text, detail;
    bool truncated;
  };
  std::vector<Kept> sent = {{std::string(1100, 'l'), "first", true},
                            {"s0", "", false},
                            {std::string(300, 'm'), "middle", false},
                            {"s1", "", false},
                            {std::string(2000, 'n'), "", true},
                            {"s2", "last", false},
                            {"s3", "", false}};
  for (const Kept& k : sent) j.Record("R", true, Entry(k.text, k.detail));
  frames = j.Frames("R");
  ASSERT_EQ(frames.size(), FrameJournal::kFramesPerStation);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Kept& want = sent[sent.size() - frames.size() + i];
    EXPECT_EQ(frames[i].text, want.text.substr(0, FrameJournal::kMaxTextBytes)) << i;
    EXPECT_EQ(frames[i].detail, want.detail) << i;
    EXPECT_EQ(frames[i].truncated, want.truncated) << i;
  }

  // MNs no device carries: only the most recently seen are kept.
  for (std::size_t i = 0; i < FrameJournal::kMaxUnknown + 10; ++i)
    j.Record("U" + std::to_string(i), false, Entry("x"));
  EXPECT_TRUE(j.Frames("U0").empty());
  EXPECT_EQ(j.Frames("U" + std::to_string(FrameJournal::kMaxUnknown + 9)).size(), 1u);
  // The 3 are the configured stations A, B and R, which do not count against the limit for unknown
  // MNs.
  EXPECT_EQ(j.StationCount(), 3 + FrameJournal::kMaxUnknown);
  EXPECT_EQ(j.Frames("A").size(), FrameJournal::kFramesPerStation);  // configured: untouched
}

TEST(FrameJournal, ProcessBudgetDropsTheOldestFramesFirst) {
  FrameJournal j(64 * 1024);
  // At 900 bytes of text a frame, 64 KiB holds at most 72 frames. The lower bound of 30 shows that
  // the budget is really used, without pinning the exact figure.
  const std::string text(900, 'f');
  for (int i = 0; i < 1000; ++i) j.Record("S" + std::to_string(i), true, Entry(text));
  EXPECT_LE(j.Bytes(), 64u * 1024);
  EXPECT_GT(j.FrameCount(), 30u);
  EXPECT_TRUE(j.Frames("S0").empty());
  EXPECT_EQ(j.Frames("S999").size(), 1u);
  // One frame was recorded per station, so equal counts show that a station disappears with its
  // last frame.
  EXPECT_EQ(j.StationCount(), j.FrameCount());  // stations without frames are gone
  j.Clear();
  EXPECT_EQ(j.Bytes(), 0u);
}

// A handle keeps finding its station while the journal keeps it, and the
// station as the journal has it now once it was forgotten in between (as an
// unknown MN pushed out, or by the budget).
TEST(FrameJournal, HandleFollowsItsStationThroughForgetting) {
  FrameJournal j(64 * 1024);
  FrameJournal::Handle h;
  // This form takes the text as its own argument and the entry's is left empty; the frame read
  // back carries the argument, as "three" below shows.
  j.Record(h, "U-first", false, Entry(""), "one");
  j.Record(h, "U-first", false, Entry(""), "two");
  // One more unknown MN than the journal keeps pushes U-first out while h still refers to it.
  for (std::size_t i = 0; i < FrameJournal::kMaxUnknown + 1; ++i)
    j.Record("U" + std::to_string(i), false, Entry("x"));
  ASSERT_TRUE(j.Frames("U-first").empty());
  // The handle must notice that its station is gone and start it again: one frame, without "one"
  // and "two".
  j.Record(h, "U-first", false, Entry(""), "three");
  auto frames = j.Frames("U-first");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "three");
  // The same handle for another MN, then back: each frame under its own MN.
  j.Record(h, "C", true, Entry(""), "c1");
  j.Record(h, "U-first", false, Entry(""), "four");
  EXPECT_EQ(j.Frames("C").size(), 1u);
  EXPECT_EQ(j.Frames("U-first").size(), 2u);
  // Dropped by the budget and by Clear.
  for (int i = 0; i < 200; ++i)
    j.Record("S" + std::to_string(i), true, Entry(std::string(900, 'f')));
  // 200 frames of 900 bytes are 180000 bytes, far beyond 65536, so C, older than all of them, is
  // dropped.
  ASSERT_TRUE(j.Frames("C").empty());
  j.Record(h, "C", true, Entry(""), "c2");
  EXPECT_EQ(j.Frames("C").size(), 1u);
  j.Clear();
  j.Record(h, "C", true, Entry(""), "c3");
  frames = j.Frames("C");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "c3");
  EXPECT_EQ(j.StationCount(), 1u);
}

// The process's figures and journal after frames went through FrameNote as
// a connection reports them.
TEST(FrameNote, FiguresAndJournalOfEachOutcome) {
  auto mgr = ExampleRegistry();
  metrics::StationTable().SetConfigured({"STATION00000", "STATION00001"});
  // The journal belongs to the process, and other tests here use it too, so old frames are removed
  // first.
  Journal().Clear();
  const std::string remote = "10.1.2.3:5000";
  // One object serves all three frames, as on a real connection; NoteConnectionClosed later uses
  // it to take back the connection counts.
  ConnectionStations conn;
  const std::string bad = Frame("STATION00001", "DataTime=20240101120000;a01012-Rtd=1", true);
  {
    // The block ends the note's life before the figures are read; the other notes below are scoped
    // alike.
    FrameNote n(bad, protocol::PeekHeader(bad), remote, conn, mgr.get());
    n.Rejected(protocol::Parse(bad).error());
  }
  const std::string unknown = Frame("NOBODY", "a01012-Rtd=1");
  {
    FrameNote n(unknown, protocol::PeekHeader(unknown), remote, conn, mgr.get());
    // The error text contains the raw frame, password included, so lastError has to be masked as
    // well as the frame text.
    n.Rejected(Error("返回结果全部解析失败, data = " + unknown));
  }
  const std::string good = Frame("STATION00000", "DataTime=20240101120000;a01012-Rtd=20.5");
  {
    FrameNote n(good, protocol::PeekHeader(good), remote, conn, mgr.get());
    // The packet time is 1500 ms after the data time; the figures below expect a skew of 1500 and
    // an offset of -1500. 1704081600000 is 20240101120000 in UTC+8.
    n.Packet(1704081600000 + 1500);
    n.DataTime(1704081600000);
    Point p;
    p.Table = "stack_monitor";
    p.ID = "outlet_0";
    p.UnixTime = 1704081600000;
    hj::Tag t;
    t.ID = "temp";
    p.Fields.push_back(Field{t, Any(20.5)});
    n.Published(std::span<const Point>(&p, 1));
  }
  NoteAnswer(good);

  auto rows = metrics::StationTable().Snapshot();
  const auto& s1 = rows.at("STATION00001");
  EXPECT_EQ(s1.rejectedCrc, 1u);
  EXPECT_EQ(s1.connections, 1);
  EXPECT_EQ(s1.protocol, 2017);
  EXPECT_NE(s1.lastError.find("CRC"), std::string::npos) << s1.lastError;
  EXPECT_EQ(rows.at("NOBODY").unknownMn, 1u);
  EXPECT_EQ(rows.at("NOBODY").lastError.find("s3cret"), std::string::npos);
  EXPECT_NE(rows.at("NOBODY").lastError.find("PW=******"), std::string::npos);
  const auto& s0 = rows.at("STATION00000");
  EXPECT_EQ(s0.accepted, 1u);
  EXPECT_EQ(s0.answers, 1u);
  EXPECT_TRUE(s0.hasClockSkew);
  EXPECT_EQ(s0.clockSkewMs, 1500);
  EXPECT_EQ(s0.clockOffsetMs, -1500);

  auto detail = json::parse(console::StationJson("STATION00000", mgr.get()));
  EXPECT_TRUE(detail["configured"]);
  EXPECT_EQ(detail["devices"][0]["id"], "outlet_0");
  ASSERT_EQ(detail["frames"].size(), 1u);
  EXPECT_EQ(detail["frames"][0]["outcome"], "published");
  EXPECT_EQ(detail["frames"][0]["points"][0]["fields"]["temp"], 20.5);
  EXPECT_NE(detail["frames"][0]["text"].get<std::string>().find("PW=******;"), std::string::npos);
  detail = json::parse(console::StationJson("STATION00001", mgr.get()));
  EXPECT_EQ(detail["frames"][0]["outcome"], "crc");

  NoteConnectionClosed(conn);
  EXPECT_EQ(metrics::StationTable().Snapshot().at("STATION00001").connections, 0);
}

// An encrypted station's frame is kept with its data area decrypted; the key
// never appears.
TEST(FrameNote, EncryptedDataAreaShownDecrypted) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/console-keys-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Exactly 16 characters, the length of an SM4 key: the copy into key below checks no bounds.
  const std::string keyText = "K3yK3yK3yK3yK3y!";
  const std::string line = "MNSM4: \"" + keyText + "\"\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
  chmod(path, 0600);
  ASSERT_TRUE(StationKeys().Load(path).ok());
  protocol::Sm4Keys found;
  ASSERT_TRUE(StationKeys().HasKeys());
  ASSERT_TRUE(StationKeys().Find("MNSM4", found));
  protocol::Sm4Key key;
  std::copy(keyText.begin(), keyText.end(), key.begin());
  const std::string plain = Frame("MNSM4", "DataTime=20240101120000;a01012-Rtd=42.5;a01013-Rtd=7");
  std::string sealed;
  // Sealing and opening are proved first, the latter with the key from the store, so a failure
  // further down points at the note or the page.
  ASSERT_TRUE(protocol::EncryptDataArea(plain, key, sealed).ok());
  ASSERT_EQ(sealed.find("a01012"), std::string::npos);
  std::string back;
  ASSERT_TRUE(protocol::DecryptDataArea(sealed, found.key[0], back).ok());
  ASSERT_EQ(back, plain);
  Journal().Clear();
  const std::string remote = "10.1.2.3:1";
  ConnectionStations conn;
  {
    // No registry is given, so the key has to come from the process's key store.
    FrameNote n(sealed, protocol::PeekHeader(sealed), remote, conn, nullptr);
    n.Rejected(Error("返回结果全部解析失败"));
  }
  auto frames = Journal().Frames("MNSM4");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].encrypted);
  EXPECT_NE(frames[0].text.find("a01012-Rtd=42.5"), std::string::npos) << frames[0].text;
  const std::string shown = console::StationJson("MNSM4", nullptr);
  EXPECT_NE(shown.find("PW=******"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find(keyText), std::string::npos);
  EXPECT_TRUE(StationKeys().Load("").ok());
  unlink(path);
  NoteConnectionClosed(conn);
}

// Connections note frames on their I/O threads while the console reads.
TEST(FrameNote, ConnectionsNoteWhileTheConsoleReads) {
  auto mgr = ExampleRegistry();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      const std::string remote = "10.0.0." + std::to_string(t) + ":1";
      // Connections belong to one thread each; the journal and the station table are what the
      // threads share.
      ConnectionStations conns[7];
      for (int i = 0; i < 300; ++i) {
        ConnectionStations& conn = conns[i % 7];
        // Odd rounds hit the configured station from all three threads, even ones rotate through
        // five unknown MNs, and every third frame has a broken CRC.
        const std::string f = Frame(i % 2 ? "STATION00000" : "OTHER" + std::to_string(i % 5),
                                    "a01012-Rtd=1", i % 3 == 0);
        {
          FrameNote n(f, protocol::PeekHeader(f), remote, conn, mgr.get());
          n.Rejected(Error("x"));
        }
        NoteAnswer(f);
        if (i % 7 == 6) NoteConnectionClosed(conn);
      }
    });
  std::thread reader([&] {
    while (!done.load()) {
      EXPECT_FALSE(json::parse(console::StationJson("STATION00000", mgr.get())).is_discarded());
      (void)metrics::StationTable().Rows();
      (void)Journal().Bytes();
    }
  });
  for (auto& w : writers) w.join();
  // The flag is set after the writers end, so the reader keeps going until the last frame; without
  // it the join below would not return.
  done = true;
  reader.join();
  EXPECT_LE(Journal().Frames("STATION00000").size(), FrameJournal::kFramesPerStation);
}

TEST(Decode, FramesTextOrHexAgainstTheConfiguration) {
  auto mgr = ExampleRegistry();
  const std::string good = Frame("STATION00000", "DataTime=20240101120000;a01012-Rtd=20.55");
  // The first frame's CRLF is replaced by a bare LF, as pasted text may have it, while the others
  // keep theirs; Decode must split both.
  std::string text = good.substr(0, good.size() - 2) + "\n" +
                     Frame("STATION00000", "a01012-Rtd=1", true) + Frame("NOBODY", "a01012-Rtd=1");
  auto r = console::Decode(text, mgr.get());
  ASSERT_EQ(r.status, 200) << r.body;
  auto out = json::parse(r.body);
  ASSERT_EQ(out["frames"].size(), 3u);
  auto f0 = out["frames"][0];
  EXPECT_EQ(f0["outcome"], "published");
  EXPECT_EQ(f0["header"]["pw"], "******");
  EXPECT_EQ(f0["text"].get<std::string>().find("s3cret"), std::string::npos);
  auto field = f0["results"][0]["devices"][0]["fields"][0];
  EXPECT_EQ(field["tag"], "temp");
  EXPECT_EQ(field["raw"], 20.55);
  EXPECT_EQ(field["value"], 20.6);  // the tag's one decimal place
  EXPECT_EQ(out["frames"][1]["outcome"], "crc");
  EXPECT_EQ(out["frames"][2]["outcome"], "unknownMn");

  std::string hex;
  for (unsigned char c : good) hex += fmt::format("{:02x} ", c);
  out = json::parse(console::Decode(hex, mgr.get()).body);
  EXPECT_EQ(out["frames"][0]["outcome"], "published");

  // Neither a frame nor hex; the next input, 0a0, has a digit too few for whole bytes.
  EXPECT_EQ(console::Decode("hello", mgr.get()).status, 400);
  EXPECT_EQ(console::Decode("0a0", mgr.get()).status, 400);
  std::string many;
  // Five frames above the limit: they are left out of the list and counted in moreFrames.
  for (std::size_t i = 0; i < console::kMaxDecodeFrames + 5; ++i) many += good;
  out = json::parse(console::Decode(many, nullptr).body);
  EXPECT_EQ(out["frames"].size(), console::kMaxDecodeFrames);
  EXPECT_EQ(out["moreFrames"], 5);
  EXPECT_EQ(out["frames"][0]["outcome"], "unknownMn");  // no configuration running
}

TEST(ConsoleAccess, LoopbackAlwaysOthersOnlyWithTheToken) {
  // The whole 127 block counts as loopback, also when mapped into IPv6. localhost is a name, not
  // an address, and is refused below.
  for (const char* a : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(diag::IsLoopbackAddress(a)) << a;
  for (const char* a : {"10.0.0.1", "192.0.2.2", "::ffff:10.0.0.1", "fe80::1", "", "localhost"})
    EXPECT_FALSE(diag::IsLoopbackAddress(a)) << a;

  diag::SetConsoleToken("");
  // Without a configured token even a caller who brings one is refused, and with a result of its
  // own, since no token could help.
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "Bearer x", ""), diag::Access::LoopbackOnly);
  diag::SetConsoleToken("tok-123");
  EXPECT_EQ(diag::ConsoleAccess("127.0.0.1", "", ""), diag::Access::Allowed);
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "", ""), diag::Access::NeedToken);
  // One character short here and one too many next: the comparison has to take in the full length.
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "Bearer tok-12", ""), diag::Access::NeedToken);
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "Bearer tok-1234", ""), diag::Access::NeedToken);
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "Bearer tok-123", ""), diag::Access::Allowed);
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "", "a=b; hj212_console=tok-123"),
            diag::Access::Allowed);
  EXPECT_EQ(diag::ConsoleAccess("10.0.0.1", "", "hj212_console=nope"), diag::Access::NeedToken);
  // The token is process-wide and would carry over into later tests.
  diag::SetConsoleToken("");
}

// An address of this machine other than loopback, to be a remote client of
// our own server; empty when it has none.
std::string OwnNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // getifaddrs may list interfaces without an address, so the null test has to come before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!diag::IsLoopbackAddress(buf)) out = buf;
  }
  // The list is freed once, after buf has been copied into out; on the failure return above there
  // is no list to free.
  freeifaddrs(list);
  return out;
}

TEST(ConsoleServer, PagesAnswerLoopbackAndTokenHoldersProfilingPagesEveryone) {
  console::Install({.registry = [] { return std::shared_ptr<const DeviceMgr>(ExampleRegistry()); },
                    .commands = false,
                    .version = "v-test"});
  diag::Server s;
  // Port 0 lets the system pick a free one, which Listen returns.
  auto port = s.Listen("", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();

  httplib::Client local("127.0.0.1", *port);
  auto r = local.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("/ui/console.js"), std::string::npos);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  r = local.Get("/ui/console.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r->body.find("innerHTML"), std::string::npos);  // station text only as text
  EXPECT_EQ(local.Get("/ui/nothing.js")->status, 404);
  r = local.Get("/debug/console");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["commands"], false);
  r = local.Get("/debug/stations/STATION00002");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["devices"][0]["id"], "outlet_2");
  r = local.Post("/debug/decode", Frame("STATION00002", "a01012-Rtd=1"), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["frames"][0]["outcome"], "published");
  r = local.Post("/debug/decode", std::string(diag::kMaxPageBody + 1, '#'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  const std::string own = OwnNonLoopbackAddress();
  // By now the loopback half has run; the rest needs a second address and is skipped without one.
  if (own.empty()) GTEST_SKIP() << "no address other than loopback to connect from";
  // Connecting to the machine's own address makes the source address the same one, so the server
  // sees a client that is not loopback.
  httplib::Client remote(own, *port);
  for (const char* path : {"/", "/ui/console.js", "/debug/stations", "/debug/stations/X"}) {
    r = remote.Get(path);
    ASSERT_TRUE(r);
    // With no token set the answer is 403, because credentials would not help; once one is set it
    // becomes 401.
    EXPECT_EQ(r->status, 403) << path;
  }
  EXPECT_EQ(remote.Post("/debug/decode", "##", "text/plain")->status, 403);
  EXPECT_EQ(remote.Get("/metrics")->status, 200);
  EXPECT_EQ(remote.Get("/healthz")->status == 403, false);

  diag::SetConsoleToken("tok-123");
  EXPECT_EQ(remote.Get("/debug/stations")->status, 401);
  r = remote.Get("/debug/stations", {{"Authorization", "Bearer tok-123"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Opening the page with the token sets the cookie and drops the token from the address.
  r = remote.Get("/ui/?token=tok-123");
  ASSERT_TRUE(r);
  // The client does not follow redirects by default, so the 303 itself can be inspected.
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/ui/");
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(remote.Get("/ui/?token=wrong")->status, 401);
  // A browser sends back name and value without attributes such as HttpOnly, so the text is cut at
  // the first semicolon.
  r = remote.Get("/debug/stations", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(local.Get("/debug/stations")->status, 200);  // loopback needs no token
  diag::SetConsoleToken("");
  s.Stop();
}

}  // namespace
}  // namespace hj::station
