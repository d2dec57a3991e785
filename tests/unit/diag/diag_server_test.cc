/*
 * Exercises the HTTP diagnostics server and the figures behind it: metrics, variables, the station
 * table, the health answer and the command endpoint. The counters, the shared station table, the
 * configured stations and the command endpoint live outside the Server object, so a test has to
 * set the state it relies on. The tests of the table's own rules use a local Stations object
 * instead. Servers listen on port 0, which lets the system pick a free port, and clients connect
 * to the port that Listen returns.
 */
#include "runtime/diag/diag_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "runtime/lifecycle/readiness.h"
#include "runtime/metrics/metrics.h"

namespace hj::diag {
namespace {

TEST(DiagServer, ServesMetricsVarsStationsAndHealth) {
  auto& m = metrics::M();
  // The page is expected to show 3, so nothing else in this process may have counted a CRC
  // rejection before.
  m.framesRejectedCrc.Inc(3);
  // 0.002 s is not above 0.0025, so the bucket with that bound has to count it.
  m.publishLatency.Observe(0.002);
  metrics::StationTable().Packet("MN<1>", "127.0.0.1:5000", 1700000000000);
  // A failure is not a packet: the count for this MN is still 1 in the station table below.
  metrics::StationTable().Failure("MN<1>", "127.0.0.1:5000", "数据段CRC与报文不符");

  Server s;
  auto port = s.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  httplib::Client c("127.0.0.1", *port);

  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("hj212_frames_rejected_total{reason=\"crc\"} 3"), std::string::npos);
  EXPECT_NE(r->body.find("hj212_publish_latency_seconds_bucket{le=\"0.0025\"} 1"),
            std::string::npos);
  EXPECT_NE(r->body.find("process_resident_memory_bytes "), std::string::npos);

  r = c.Get("/debug/vars");
  ASSERT_TRUE(r);
  auto vars = nlohmann::json::parse(r->body);
  EXPECT_EQ(vars["hj212_frames_rejected_total"]["crc"], 3);

  r = c.Get("/debug/stations");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"MN\\u003c1\\u003e\":{\"remote\":\"127.0.0.1:5000\",\"packets\":1"),
            std::string::npos)
      << r->body;

  // The health answer depends on both gauges. They are changed while the server runs, so it has to
  // read them anew for a request: first 503 with the reason, then 200 once the link is up.
  m.brokerConnected.Set(1);
  m.platformLinkUp.Set(0);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "platform link down\n");
  m.platformLinkUp.Set(1);
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  s.Stop();
}

TEST(DiagServer, StandaloneHealthIgnoresLinkAndBusyPortFails) {
  metrics::M().brokerConnected.Set(1);
  metrics::M().platformLinkUp.Set(0);
  // With false the platform link is left out of the health answer, so a link that is down still
  // gives 200. Health can be asked before the server listens.
  Server a(HealthOptions{false});
  EXPECT_EQ(a.Health().first, 200);
  auto port = a.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Server b;
  // The first server still holds the port, and the second has to report that as an error.
  EXPECT_FALSE(b.Listen("127.0.0.1", *port).ok());
}

// No host: one dual-stack socket answers on IPv4 and IPv6 alike.
TEST(DiagServer, EmptyHostListensOnIpv4AndIpv6) {
  {
    // Probes for IPv6 by binding a socket to the loopback address. The port stays 0 from the
    // zeroed struct, so the probe cannot collide with a port in use. The socket is closed before
    // the test may be skipped, as GTEST_SKIP leaves the function.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  metrics::M().brokerConnected.Set(1);
  Server s(HealthOptions{false});
  auto port = s.Listen("", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Both addresses use the same port, which shows that one listener serves the two families.
  for (const char* host : {"127.0.0.1", "::1"}) {
    httplib::Client c(host, *port);
    auto r = c.Get("/healthz");
    ASSERT_TRUE(r) << host << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << host;
  }
  s.Stop();
}

TEST(DiagServer, JoinHostPortBracketsIpv6) {
  // An IPv6 address contains colons itself, so without the brackets the port could not be told
  // apart. An empty host or port still leaves the separating colon.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "10002"), ":10002");
  EXPECT_EQ(JoinHostPort("localhost", ""), "localhost:");
}

// Lines of a metrics page that start with `prefix`.
int CountLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  // The position is at the start of a line in each round, so a name that appears later in a line,
  // as in a comment line starting with #, is not counted.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    // A last line without a newline moves the position to the end of the text, which ends the
    // loop.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return n;
}

TEST(DiagServer, LastSeenOnlyForConfiguredStationsAndCapped) {
  metrics::StationTable().Packet("LS-A", "127.0.0.1:5001", 1700000000500);
  metrics::StationTable().Packet("LS-UNCONFIGURED", "127.0.0.1:5002", 1700000000000);
  // LS-A is given twice and counts once, hence 3 configured stations below. The third name carries
  // a quote and a backslash to test label escaping.
  SetConfiguredStations({"LS-B", "LS-A", "LS\"q\\", "LS-A"}, 1700000100000);
  Server s;
  std::string text = s.MetricsText();
  // The leading newline ties the match to the start of a line. In the station lines milliseconds
  // become seconds: 1700000000500 is shown as 1700000000.5.
  EXPECT_NE(text.find("\nhj212_stations_configured 3\n"), std::string::npos) << text;
  // Seen: its last packet; not seen since the configuration: the time it was applied.
  EXPECT_NE(text.find("hj212_station_last_seen_timestamp_seconds{mn=\"LS-A\"} 1700000000.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("hj212_station_last_seen_timestamp_seconds{mn=\"LS-B\"} 1700000100\n"),
            std::string::npos);
  EXPECT_NE(text.find("{mn=\"LS\\\"q\\\\\"}"), std::string::npos);
  EXPECT_EQ(text.find("LS-UNCONFIGURED"), std::string::npos);
  EXPECT_EQ(CountLines(text, "hj212_station_last_seen_timestamp_seconds{"), 3);

  std::vector<std::string> many;
  // The loop includes the limit itself, so there is one station more than may have a series. The
  // configured count still reports all 10001, while the series stop at the limit.
  for (std::size_t i = 0; i <= kMaxStationSeries; ++i) many.push_back("M" + std::to_string(i));
  SetConfiguredStations(many, 1700000100000);
  text = s.MetricsText();
  EXPECT_NE(text.find("\nhj212_stations_configured 10001\n"), std::string::npos);
  EXPECT_EQ(CountLines(text, "hj212_station_last_seen_timestamp_seconds{"),
            static_cast<int>(kMaxStationSeries));
  // Clears the shared configuration, which also keeps the many stations out of later tests.
  SetConfiguredStations({}, 0);
  EXPECT_EQ(CountLines(s.MetricsText(), "hj212_station_last_seen_timestamp_seconds"), 0);
}

// A caller's handle counts into the figures the table shows for the MN, also
// when a new configuration dropped them or brought them back in between.
TEST(StationTable, HandleCountsWhereTheTableKeepsTheMn) {
  using metrics::Stations;
  Stations t;
  t.SetConfigured({"A", "B"});
  Stations::Handle h;
  t.Packet(h, "A", "r1", 1);
  t.Packet(h, "A", "r1", 2);
  // The handle now refers to B, so the update for A that follows has to find A's entry again and
  // must not count into B.
  t.Packet(h, "B", "r1", 3);  // the same handle for another MN
  t.Update(h, "A", [](metrics::StationInfo& s) { ++s.accepted; });
  auto snap = t.Snapshot();
  EXPECT_EQ(snap.at("A").packets, 2u);
  EXPECT_EQ(snap.at("A").accepted, 1u);
  EXPECT_EQ(snap.at("B").packets, 1u);
  t.SetConfigured({"B"});  // A's figures go
  t.Packet(h, "A", "r2", 4);
  snap = t.Snapshot();
  ASSERT_EQ(snap.count("A"), 1u);
  EXPECT_EQ(snap.at("A").packets, 1u);  // counted afresh, as an unknown MN
  // A keeps the one packet counted while it was unknown, so two more make 3.
  t.SetConfigured({"A", "B"});          // and brought along as configured
  t.Packet(h, "A", "r2", 5);
  t.Packet(h, "A", "r2", 6);
  snap = t.Snapshot();
  EXPECT_EQ(snap.at("A").packets, 3u);
  EXPECT_EQ(snap.at("A").lastPacketMs, 6);
  EXPECT_EQ(snap.at("A").remote, "r2");
}

// The table behind /debug/stations: configured MNs, a bounded set of the
// unknown ones most recently seen, failure texts cut.
TEST(StationTable, BoundedByTheConfigurationAndAFewUnknownMns) {
  using metrics::Stations;
  Stations t;
  t.SetConfigured({"A", "B"});
  t.Packet("A", "r1", 1);
  std::string longErr;
  // 400 characters make 1200 bytes, which is over the limit for an error text.
  for (int i = 0; i < 400; ++i) longErr += "报";  // 3 bytes each
  t.Failure("A", "r1", longErr);
  std::string err = t.Snapshot().at("A").lastError;
  EXPECT_LE(err.size(), Stations::kMaxErrorBytes);
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err.substr(err.size() - 3), "...");
  // Each character takes 3 bytes, so the part before the dots has to be a multiple of 3, or the
  // cut fell inside one.
  EXPECT_EQ((err.size() - 3) % 3, 0u) << "a character was split";
  EXPECT_EQ(longErr.compare(0, err.size() - 3, err, 0, err.size() - 3), 0);
  t.Failure("B", "r2", "short");
  EXPECT_EQ(t.Snapshot().at("B").lastError, "short");

  // Unknown MNs: the least recently seen go first.
  const auto n = Stations::kMaxUnknown;
  // Fills the places for unknown MNs exactly. U0 is then seen again, so ten newcomers push out U1
  // to U10 and leave U0 and U11 in place.
  for (std::size_t i = 0; i < n; ++i) t.Packet("U" + std::to_string(i), "r3", 2);
  t.Packet("U0", "r3", 3);  // seen again: now the most recent
  // A failure counts as being seen too: it creates an entry and can push out an older one.
  for (std::size_t i = n; i < n + 10; ++i) t.Failure("U" + std::to_string(i), "r3", "e");
  auto snap = t.Snapshot();
  EXPECT_EQ(snap.size(), 2 + n);
  EXPECT_EQ(snap.at("U0").packets, 2u);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(snap.count("U" + std::to_string(i)), 0u) << i;
  EXPECT_EQ(snap.count("U11"), 1u);
  EXPECT_EQ(snap.at("A").packets, 1u);

  // A new configuration: A goes, U0 becomes configured with what was seen
  // of it and no longer counts against the unknown ones.
  t.SetConfigured({"B", "U0"});
  snap = t.Snapshot();
  EXPECT_EQ(snap.count("A"), 0u);
  EXPECT_EQ(snap.at("U0").packets, 2u);
  EXPECT_EQ(snap.at("B").lastError, "short");
  // B and U0 are configured and n - 1 unknown MNs remain, which makes n + 1. That leaves one place
  // free, so the next unknown MN is added without pushing another out.
  EXPECT_EQ(snap.size(), 1 + n);
  t.Packet("U999", "r3", 4);
  EXPECT_EQ(t.Snapshot().size(), 2 + n);
}

// An empty customID falls back to the device's id, as does a device without settings, and the
// member name is matched whatever its case. Entries that are not objects, and a null device list,
// are passed over without losing the rest.
TEST(StartConfigMns, CustomIdTrimmedOrDeviceIdAndBadPartsSkipped) {
  const char* raw = R"({"tables":[
      {"id":"t1","devices":[
        {"id":"d1","device":{"settings":{"customID":"  MN001 "}}},
        {"id":"d2","device":{"settings":{"customID":""}}},
        {"id":"d3","device":{"settings":{"CUSTOMID":"MN003"}}},
        {"id":"d4"},
        "not a device"]},
      {"id":"t2","devices":null},
      7]})";
  EXPECT_EQ(lifecycle::StartConfigMns(raw),
            (std::vector<std::string>{"MN001", "d2", "MN003", "d4"}));
  EXPECT_TRUE(lifecycle::StartConfigMns("not json").empty());
  EXPECT_TRUE(lifecycle::StartConfigMns("null").empty());
}

}  // namespace
}  // namespace hj::diag

// The command endpoint exists only with a token, and serves only a request
// that carries it; the MN comes URL-decoded, the body unchanged.
TEST(DiagServer, CommandEndpointNeedsItsToken) {
  hj::diag::Server s;
  auto port = s.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client c("127.0.0.1", *port);
  const std::string body = R"({"cn":"1011"})";
  // An empty token switches the endpoint off, and the path then answers 404 as if it did not
  // exist.
  hj::diag::SetCommandEndpoint("", nullptr);
  auto r = c.Post("/stations/M1/commands", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  std::string gotMn, gotBody;
  // The handler writes to local variables by reference, so it has to be removed before this test
  // returns.
  hj::diag::SetCommandEndpoint("s3cret", [&](const std::string& mn, const std::string& b) {
    gotMn = mn;
    gotBody = b;
    return std::pair<int, std::string>(200, R"({"code":200,"error":"","result":{}})");
  });
  // The scheme is matched with its case, and a token that is one character short or long is
  // refused. The empty entry stands for a request without the header.
  for (const char* auth :
       {"", "Bearer", "Bearer s3cre", "Bearer s3cret2", "bearer s3cret", "Basic czNjcmV0"}) {
    httplib::Headers h;
    if (*auth) h.emplace("Authorization", auth);
    r = c.Post("/stations/M1/commands", h, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << auth;
  }
  // A refused request must not reach the handler at all.
  EXPECT_TRUE(gotMn.empty());
  r = c.Post("/stations/M%201/commands", {{"Authorization", "Bearer s3cret"}}, body,
             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"code":200,"error":"","result":{}})");
  EXPECT_EQ(gotMn, "M 1");
  EXPECT_EQ(gotBody, body);
  hj::diag::SetCommandEndpoint("", nullptr);
  s.Stop();
}

// Length counts as well as content: a prefix is unequal whichever side is the shorter.
TEST(DiagServer, ConstantTimeEquals) {
  EXPECT_TRUE(hj::diag::ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(hj::diag::ConstantTimeEquals("", ""));
  EXPECT_FALSE(hj::diag::ConstantTimeEquals("abd", "abc"));
  EXPECT_FALSE(hj::diag::ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(hj::diag::ConstantTimeEquals("abcd", "abc"));
  // The explicit length keeps the zero byte in the string. A comparison that stopped at it would
  // wrongly find the two equal.
  EXPECT_FALSE(hj::diag::ConstantTimeEquals(std::string("ab\0", 3), "ab"));
}
