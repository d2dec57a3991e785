/*
 * Runs an HTTP server on a thread of its own that shows the process's counters, station states and
 * health, takes station commands and serves console pages registered by other code. Constructing a
 * Server registers the built-in routes, Listen adds the catch-all routes, binds and starts the
 * thread, and Stop ends it. Pages, tokens, the command endpoint and the configured stations are
 * process-wide state behind mutexes, which are not held while a handler runs. The station JSON and
 * the pages pass through Admit; commands check a bearer token of their own.
 */
#include "runtime/diag/diag_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "common/json_writer.h"
#include "runtime/metrics/metrics.h"

namespace hj::diag {

// Adds user and system time from the kernel's process statistics, which are in clock ticks. With
// 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
double ProcessCpuSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  auto p = s.rfind(')');
  // The search runs from the end because the command name may itself hold a closing parenthesis.
  // An unreadable file leaves the text empty and ends here with 0.
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // The first word after the parenthesis is field 3, the process state, so counting starts at 3.
  // Fields 14 and 15 are the user and system ticks; if the text ends early, what was not reached
  // stays 0.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The second number of statm is the count of resident pages: 1000 pages of 4096 bytes give
// 4096000. A failed read gives 0.
long ProcessRssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port: "::1" and "8080" give "[::1]:8080". The host has to come without brackets, or it gets
// a second pair.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

// One unlabelled metric. The texts are pointers that are not owned, so they must outlive the
// record; Figures fills them with string literals. Both MetricsText and VarsJson print from this
// list.
struct Figure {
  const char* name;
  const char* help;
  const char* type;  // "counter" or "gauge"
  double value;
};

// Seconds since a steady-clock millisecond mark; 0 for no mark.
double SinceSeconds(std::int64_t sinceMs) {
  // Zero is kept for "no mark" and must not be read as a time, or the age would count from the
  // start of the steady clock.
  if (sinceMs == 0) return 0;
  // A mark later than the clock reading gives 0 instead of a negative age. A mark 2500 ms back
  // gives 2.5.
  return static_cast<double>(std::max<std::int64_t>(0, metrics::SteadyNowMs() - sinceMs)) / 1000.0;
}

// An entry added here appears in both the metrics text and the JSON. The values are read one after
// another, so they are not a single consistent snapshot. Two entries are computed: the broker
// gauge is 1 only when connected and not stalled, and the outage total adds the time since the
// current mark to the stored microseconds, so 4000000 with a mark 1500 ms old gives 5.5.
std::vector<Figure> Figures() {
  auto& m = metrics::M();
  auto d = [](auto v) { return static_cast<double>(v); };
  return {
      {"hj212_station_connections_open", "Station connections currently open.", "gauge",
       d(m.stationConnectionsOpen.Get())},
      {"hj212_station_connections_accepted_total", "Station connections accepted.", "counter",
       d(m.stationConnectionsAccepted.Get())},
      {"hj212_frames_received_total", "Frames cut from station streams.", "counter",
       d(m.framesReceived.Get())},
      {"hj212_points_built_total", "Device points built from packets.", "counter",
       d(m.pointsBuilt.Get())},
      {"hj212_duplicates_suppressed_total",
       "Retransmitted frames not published again (same bytes from the same MN).", "counter",
       d(m.duplicatesSuppressed.Get())},
      {"hj212_answers_sent_total", "Answers written to stations (CN 9014 and 9013).", "counter",
       d(m.answersSent.Get())},
      {"hj212_answers_dropped_total", "Answers dropped because the station did not read.",
       "counter", d(m.answersDropped.Get())},
      {"hj212_points_published_total", "Points handed to the broker.", "counter",
       d(m.pointsPublished.Get())},
      {"hj212_publish_failures_total", "Publications that failed.", "counter",
       d(m.publishFailures.Get())},
      {"hj212_platform_link_up", "1 while the platform link is connected and healthy.", "gauge",
       d(m.platformLinkUp.Get())},
      {"hj212_platform_streams", "Open command streams of the platform link.", "gauge",
       d(m.platformStreams.Get())},
      {"hj212_start_configs_applied_total", "Start configurations applied.", "counter",
       d(m.startConfigsApplied.Get())},
      {"hj212_broker_connected",
       "1 while the broker connection is up and the broker takes messages.", "gauge",
       d(m.brokerConnected.Get() == 1 && m.brokerStalled.Get() == 0 ? 1 : 0)},
      {"hj212_outbox_messages", "Messages waiting in the outbox.", "gauge",
       d(m.outboxMessages.Get())},
      {"hj212_outbox_bytes", "Bytes of the messages waiting in the outbox.", "gauge",
       d(m.outboxBytes.Get())},
      {"hj212_outbox_disk_bytes", "Bytes of the outbox's spool files.", "gauge",
       d(m.outboxDiskBytes.Get())},
      {"hj212_outbox_oldest_age_seconds", "Age of the oldest message waiting in the outbox.",
       "gauge", SinceSeconds(m.outboxOldestSinceMs.Get())},
      {"hj212_outbox_refused_total", "Points the outbox refused (full or spool failure).",
       "counter", d(m.outboxRefused.Get())},
      {"hj212_outbox_dropped_total", "Messages dropped from the outbox at stop.", "counter",
       d(m.outboxDropped.Get())},
      {"hj212_outbox_spooled_total", "Messages written to the outbox's spool.", "counter",
       d(m.outboxSpooled.Get())},
      {"hj212_outbox_replayed_total", "Messages replayed from the spool at start.", "counter",
       d(m.outboxReplayed.Get())},
      {"hj212_outbox_delivered_total", "Messages the broker transport reported delivered.",
       "counter", d(m.outboxDelivered.Get())},
      {"hj212_broker_outage_seconds_total", "Seconds the broker did not take messages.", "counter",
       d(m.brokerOutageMicros.Get()) / 1e6 + SinceSeconds(m.brokerOutageSinceMs.Get())},
      {"hj212_clock_sets_total", "Station clocks set (CN 1012 executed).", "counter",
       d(m.clockSets.Get())},
      {"hj212_clock_set_failures_total", "Station clock sets refused, unanswered or failed.",
       "counter", d(m.clockSetFailures.Get())},
      {"hj212_refill_requests_total", "History windows asked of stations to fill holes.", "counter",
       d(m.refillRequests.Get())},
      {"hj212_refill_frames_total", "History frames stations sent back for those windows.",
       "counter", d(m.refillFrames.Get())},
      {"hj212_refill_points_total", "Points published from those frames.", "counter",
       d(m.refillPoints.Get())},
      {"hj212_refill_failures_total", "History windows that failed.", "counter",
       d(m.refillFailures.Get())},
      {"process_cpu_seconds_total", "User and system CPU time of the process.", "counter",
       ProcessCpuSeconds()},
      {"process_resident_memory_bytes", "Resident memory of the process.", "gauge",
       d(ProcessRssBytes())},
  };
}

struct Rejected {
  const char* reason;
  std::uint64_t value;
};
// The counts stay unsigned 64-bit integers on the way out instead of passing through a double. The
// reasons are fixed words that need no label escaping.
std::vector<Rejected> RejectedFrames() {
  auto& m = metrics::M();
  return {{"crc", m.framesRejectedCrc.Get()},
          {"envelope", m.framesRejectedEnvelope.Get()},
          {"malformed", m.framesRejectedMalformed.Get()},
          {"too_long", m.framesRejectedTooLong.Get()}};
}

// Declared ahead because the station series below use it before its definition.
void AppendNumber(std::string& out, double v);

// Not changed once published: SetConfiguredStations builds a new one and swaps the pointer, so
// readers can walk the list without a lock.
struct ConfiguredStations {
  std::vector<std::string> mns;  // sorted, unique
  std::int64_t appliedMs = 0;
};
// Guards the pointer below, not the list it points to.
std::mutex gConfiguredMu;
std::shared_ptr<const ConfiguredStations> gConfigured;

// Gives the caller a share in the current list, which stays alive even if a new configuration
// replaces it meanwhile. Null until the first SetConfiguredStations.
std::shared_ptr<const ConfiguredStations> Configured() {
  std::lock_guard lk(gConfiguredMu);
  return gConfigured;
}

// A label value in the text format: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  // Works on one input character at a time, so a backslash added as an escape is not escaped
  // again.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

// Per configured MN the arrival time of its last packet in seconds since the
// epoch; a station that has sent nothing since the configuration was applied
// reports that moment, so an alert on silence starts counting from there.
void AppendStationLastSeen(std::string& out) {
  // Held for the whole function, so the count and the series below come from the same
  // configuration.
  auto conf = Configured();
  const std::size_t configured = conf ? conf->mns.size() : 0;
  fmt::format_to(std::back_inserter(out),
                 "# HELP hj212_stations_configured Station MNs in the start configuration in "
                 "force.\n# TYPE hj212_stations_configured gauge\nhj212_stations_configured {}\n",
                 configured);
  // With no list or an empty one the count of 0 is all there is to report, and the next HELP and
  // TYPE lines would have no samples.
  if (configured == 0) return;
  out +=
      "# HELP hj212_station_last_seen_timestamp_seconds Arrival of the last packet of a "
      "configured station (the time the configuration was applied when none came since).\n"
      "# TYPE hj212_station_last_seen_timestamp_seconds gauge\n";
  // Taken once and used by both loops below, so the two series describe the same moment.
  const auto seen = metrics::StationTable().Snapshot();
  // Limits the number of series. The names are sorted, so an unchanged configuration keeps the
  // same stations on each scrape; the count above still gives the full number.
  const std::size_t n = std::min(configured, kMaxStationSeries);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& mn = conf->mns[i];
    std::int64_t ms = conf->appliedMs;
    // A station missing from the table, or present with a packet time of 0, keeps the
    // configuration time.
    if (auto it = seen.find(mn); it != seen.end() && it->second.lastPacketMs > 0)
      ms = it->second.lastPacketMs;
    out += "hj212_station_last_seen_timestamp_seconds{mn=\"";
    AppendLabelValue(out, mn);
    out += "\"} ";
    AppendNumber(out, static_cast<double>(ms) / 1000.0);
    out += '\n';
  }  // The clock of each configured station that has sent a real-time upload.
  // Set once the HELP and TYPE lines are out. They wait for the first station that has a clock
  // offset, so no heading appears without a sample.
  bool head = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& mn = conf->mns[i];
    auto it = seen.find(mn);
    if (it == seen.end() || !it->second.hasClockOffset) continue;
    if (!head)
      out +=
          "# HELP hj212_station_clock_skew_seconds The station's clock minus ours, from the "
          "DataTime of its last real-time upload (CN 2011) and its arrival.\n"
          "# TYPE hj212_station_clock_skew_seconds gauge\n";
    head = true;
    out += "hj212_station_clock_skew_seconds{mn=\"";
    AppendLabelValue(out, mn);
    out += "\"} ";
    AppendNumber(out, static_cast<double>(it->second.clockOffsetMs) / 1000.0);
    out += '\n';
  }
}

// A value that json::AppendFloat64 turns down is written as 0, so a sample line or JSON key is not
// left without a number.
void AppendNumber(std::string& out, double v) {
  if (!json::AppendFloat64(out, v)) out += "0";
}

// Writes the histogram in the Prometheus text format, where each bucket also counts everything
// below it. Stored counts of 2, 3 and 1 come out as 2, 5 and 6.
void AppendHistogram(std::string& out, const char* name, const char* help,
                     const metrics::Histogram& h) {
  // A single copy of the histogram's state serves the buckets, the sum and the count.
  auto s = h.Get();
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  std::uint64_t cum = 0;
  for (size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i) {
    cum += s.buckets[i];
    out += name;
    out += "_bucket{le=\"";
    AppendNumber(out, metrics::Histogram::kBounds[i]);
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", cum);
  }
  // The last bucket has no bound of its own and holds the values above the highest one, so
  // `buckets` must be one longer than kBounds. Its running total becomes the +Inf line.
  cum += s.buckets.back();
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum ", name, cum, name);
  AppendNumber(out, s.sum);
  fmt::format_to(std::back_inserter(out), "\n{}_count {}\n", name, s.count);
}

// Unlike the text form, each bucket keeps its own count here: 2, 3 and 1 stay 2, 3 and 1. The
// bounds, as text, are the keys.
void WriteHistogramJson(json::Writer& w, const metrics::Histogram& h) {
  auto s = h.Get();
  w.BeginObject().Key("count").Uint(s.count).Key("sum").Float64(s.sum).Key("buckets").BeginObject();
  for (size_t i = 0; i < metrics::Histogram::kBounds.size(); ++i) {
    std::string k;
    AppendNumber(k, metrics::Histogram::kBounds[i]);
    w.Key(k).Uint(s.buckets[i]);
  }
  w.Key("+Inf").Uint(s.buckets.back()).EndObject().EndObject();
}

struct ConsolePage {
  std::string method;
  std::string path;
  PageHandler handler;
};
// Guards the page list and the console token. It is not recursive, so code holding it must not
// call FindPage, ConsoleToken or the setters.
std::mutex gPagesMu;
std::vector<ConsolePage> gPages;
std::string gConsoleToken;  // under gPagesMu

// The handler for `method` and `path`: an exact path, else the longest
// prefix path (one that ends in '/').
PageHandler FindPage(const std::string& method, const std::string& path) {
  // The handler is returned as a copy and runs after the lock is gone, so a slow page does not
  // block others and may itself register pages.
  std::lock_guard lk(gPagesMu);
  const ConsolePage* best = nullptr;
  for (const auto& p : gPages) {
    if (p.method != method) continue;
    if (p.path == path) return p.handler;
    // The size test keeps a page at "/" from acting as a prefix of every path; it answers only "/"
    // itself. With "/a/" and "/a/b/" registered, "/a/b/c" goes to the second, as the longer
    // prefix.
    if (p.path.size() > 1 && p.path.back() == '/' && path.starts_with(p.path) &&
        (!best || p.path.size() > best->path.size()))
      best = &p;
  }
  // An empty handler tells the caller that no page matches.
  return best ? best->handler : PageHandler{};
}

std::string ConsoleToken() {
  std::lock_guard lk(gPagesMu);
  return gConsoleToken;
}

// Compares in time that depends only on the lengths, not on where the texts
// differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // A difference in length counts from the start. Without it the zero padding below would make a
  // text equal to the same text with zero bytes added.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR, so a later matching byte cannot clear an earlier mismatch,
    // and the loop has no early exit.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Finds the first cookie of that name; "x=1; t=abc" with "t" gives "abc". The result points into
// `header`, which must outlive it. A missing cookie and one with an empty value both give an empty
// view.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // Moves past the semicolon, or empties the header after the last part, which ends the loop.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // Requiring '=' right after the name keeps "t" from matching "token=1". The size test comes
    // first so that the index is in range.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
  }
  return {};
}

// Asks browsers not to guess content types, to store nothing, to send no referrer and to refuse
// framing.
void SetCommonHeaders(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

// False, with the refusal filled in, when the client may not see station
// data. A GET with ?token=<token> from a client that may not otherwise gets
// the console cookie and is sent back to the same path without the token.
bool Admit(const httplib::Request& req, httplib::Response& res) {
  // Set before the decision, so refusals and the redirect carry these headers as well.
  SetCommonHeaders(res);
  Access a = ConsoleAccess(req.remote_addr, req.get_header_value("Authorization"),
                           req.get_header_value("Cookie"));
  if (a == Access::Allowed) return true;
  // Only a GET can be answered by sending the browser back to the same path; any other method with
  // a token parameter falls through to the 401.
  if (a == Access::NeedToken && req.method == "GET" && req.has_param("token")) {
    const std::string token = ConsoleToken();
    // The token is read again after ConsoleAccess and may have been cleared in between. Two empty
    // texts compare equal, so the empty case has to be ruled out first.
    if (!token.empty() && SameSecret(req.get_param_value("token"), token)) {
      res.status = 303;
      // No lifetime is given, so it is a session cookie; HttpOnly hides it from page scripts and
      // SameSite=Strict keeps it off requests coming from other sites.
      res.set_header("Set-Cookie", std::string(kConsoleCookie) + "=" + token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      // Only the path is kept, so any other query parameters are lost along with the token.
      res.set_header("Location", req.path.empty() ? "/" : req.path);
      // False although the token was right: the response is already complete and the caller must
      // add nothing.
      return false;
    }
  }
  // 401 means a token would help. The 403 below is for the case where none is set and so none
  // could be accepted.
  if (a == Access::NeedToken) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"hj212-console\"");
    res.set_content("console token required (pprof.consoleToken)\n", "text/plain; charset=utf-8");
  } else {
    res.status = 403;
    res.set_content(
        "the station console answers only loopback clients; set pprof.consoleToken to open it "
        "to others\n",
        "text/plain; charset=utf-8");
  }
  return false;
}

// Translates between the HTTP library's types and the page types, so handlers do not depend on the
// library.
void ServePage(const PageHandler& h, const httplib::Request& req, httplib::Response& res) {
  PageRequest pr;
  pr.method = req.method;
  pr.path = req.path;
  for (const auto& [k, v] : req.params) pr.query.emplace(k, v);
  pr.body = req.body;
  PageResponse out;
  // A throwing handler becomes a 500 answer. The whole response is replaced, so nothing
  // half-filled by the page is sent.
  try {
    out = h(pr);
  } catch (const std::exception& e) {
    out = PageResponse{
        500, "text/plain; charset=utf-8", std::string("internal error: ") + e.what(), {}};
  } catch (...) {
    out = PageResponse{500, "text/plain; charset=utf-8", "internal error", {}};
  }
  res.status = out.status;
  for (auto& [k, v] : out.headers) res.set_header(k.c_str(), v);
  res.set_content(std::move(out.body), out.contentType.c_str());
}

const char* kIndex =
    "<html><body><ul><li><a href=\"/metrics\">/metrics</a></li>"
    "<li><a href=\"/debug/vars\">/debug/vars</a></li>"
    "<li><a href=\"/debug/stations\">/debug/stations</a></li>"
    "<li><a href=\"/healthz\">/healthz</a></li></ul></body></html>";

}  // namespace

bool IsLoopbackAddress(std::string_view addr) {
  // inet_pton needs a terminating zero, which a view does not promise.
  std::string a(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d, so the first IPv4 octet sits in
  // byte 12.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Decides without touching the response; Admit turns the result into an answer. Loopback is tested
// first, so local clients need no token even when one is set.
Access ConsoleAccess(std::string_view remoteAddr, std::string_view authorization,
                     std::string_view cookieHeader) {
  if (IsLoopbackAddress(remoteAddr)) return Access::Allowed;
  const std::string token = ConsoleToken();
  // Must come before the comparisons: against an empty token, a header of just "Bearer " would
  // match.
  if (token.empty()) return Access::LoopbackOnly;
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched exactly, with this letter case and a single space.
  if (authorization.starts_with(kBearer) && SameSecret(authorization.substr(kBearer.size()), token))
    return Access::Allowed;
  std::string_view cookie = CookieValue(cookieHeader, kConsoleCookie);
  if (!cookie.empty() && SameSecret(cookie, token)) return Access::Allowed;
  return Access::NeedToken;
}

// Method and path together identify a page. Registering the same pair again replaces the handler,
// so FindPage can stop at the first exact match.
void AddConsolePage(std::string method, std::string path, PageHandler handler) {
  std::lock_guard lk(gPagesMu);
  for (auto& p : gPages)
    if (p.method == method && p.path == path) {
      p.handler = std::move(handler);
      return;
    }
  gPages.push_back(ConsolePage{std::move(method), std::move(path), std::move(handler)});
}

// Takes effect from the next check: cookies holding the former token stop matching, and an empty
// token limits the console to loopback clients.
void SetConsoleToken(std::string token) {
  std::lock_guard lk(gPagesMu);
  gConsoleToken = std::move(token);
}

namespace {

// Token and handler are swapped as one object, so a request cannot pair a new token with the
// handler set before it.
struct CommandEndpoint {
  std::string token;
  CommandHandler handler;
};
std::mutex gCommandMu;
std::shared_ptr<const CommandEndpoint> gCommand;

// Has rules separate from the console's: loopback clients need the token too, and cookies do not
// count.
void ServeCommand(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const CommandEndpoint> ep;
  {
    // The lock covers just the pointer copy. The share keeps the endpoint alive while its handler
    // runs, even if SetCommandEndpoint replaces it meanwhile.
    std::lock_guard lk(gCommandMu);
    ep = gCommand;
  }
  // With no endpoint or an empty token the route answers as if it did not exist, and no comparison
  // against an empty token takes place.
  if (!ep || ep->token.empty()) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(auth).starts_with(kBearer) ||
      !ConstantTimeEquals(std::string_view(auth).substr(kBearer.size()), ep->token)) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("{\"code\":401,\"error\":\"unauthorized\",\"result\":null}",
                    "application/json; charset=utf-8");
    return;
  }
  // The captured path segment names the station. The false argument keeps a '+' as it is instead
  // of turning it into a blank.
  auto [status, body] = ep->handler(httplib::detail::decode_url(req.matches[1], false), req.body);
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}

}  // namespace

// The number of rounds depends on `want` alone, unlike SameSecret, which runs to the longer text.
// Two empty texts are equal, so callers must rule out an empty `want` first.
bool ConstantTimeEquals(std::string_view got, std::string_view want) {
  unsigned char diff = got.size() == want.size() ? 0 : 1;
  // Every byte of `want` is looked at whatever `got` holds.
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(want[i] ^ (i < got.size() ? got[i] : 0));
  return diff == 0;
}

// Builds the endpoint before taking the lock, which then covers only the swap. An empty token
// turns the command route off.
void SetCommandEndpoint(std::string token, CommandHandler handler) {
  auto ep = std::make_shared<CommandEndpoint>();
  ep->token = std::move(token);
  ep->handler = std::move(handler);
  std::lock_guard lk(gCommandMu);
  gCommand = std::move(ep);
}

// The thread runs inside `http`, so it must be joined before either member goes away; destroying a
// joinable std::thread ends the process.
struct Server::Impl {
  httplib::Server http;
  std::thread thread;
};

// Registers routes without opening a socket. The handlers keep `this`, so the object must stay in
// place until Stop has joined the thread.
Server::Server(HealthOptions opts) : impl_(std::make_unique<Impl>()), opts_(opts) {
  auto& http = impl_->http;
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would
  // let a second server share a port that is already taken. An IPv6 socket
  // takes IPv4 too, whatever the system's default (net.ipv6.bindv6only).
  http.set_socket_options([](socket_t sock) {
    int yes = 1, no = 0, domain = 0;
    socklen_t len = sizeof domain;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // IPV6_V6ONLY exists only for IPv6 sockets and has to be set before the bind, so the socket's
    // family is asked first.
    if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/debug/vars", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(VarsJson(), "application/json; charset=utf-8");
  });
  http.Get("/debug/stations", [this](const httplib::Request& req, httplib::Response& res) {
    // When Admit returns false it has already filled in the response.
    if (!Admit(req, res)) return;
    res.set_content(StationsJson(), "application/json; charset=utf-8");
  });
  http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    auto [status, body] = Health();
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
  });
  http.Post(R"(/stations/([^/]+)/commands)", ServeCommand);
}

// Registered last, so that every route of the server comes first.
void Server::AddFallbackRoutes() {
  auto& http = impl_->http;
  // The limit belongs to the whole server, so it bounds command bodies as well as page requests.
  http.set_payload_max_length(kMaxPageBody);
  // Everything else: the console pages, or the plain index at "/" when the
  // driver added no console.
  auto console = [](const httplib::Request& req, httplib::Response& res) {
    // Looked up on each request, so pages added after Listen are found too. It comes before Admit,
    // so an unknown path gives 404 and the plain index is shown without a token.
    PageHandler h = FindPage(req.method, req.path);
    if (!h) {
      if (req.method == "GET" && req.path == "/") {
        res.set_content(kIndex, "text/html; charset=utf-8");
      } else {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      }
      return;
    }
    if (!Admit(req, res)) return;
    ServePage(h, req, res);
  };
  http.Get(".*", console);
  http.Post(".*", console);
}

// A std::thread may not be destroyed while joinable, and the handlers still refer to this object
// until it has ended.
Server::~Server() {
  Stop();
}

// Returns the port in use, which for port 0 is the one the system chose. Binding happens on the
// caller's thread, so a failure comes back as an error before any thread starts.
Result<int> Server::Listen(const std::string& host, int port) {
  AddFallbackRoutes();
  // No host: every interface, IPv6 and IPv4 on one dual-stack socket; only
  // IPv4 where the system has no IPv6.
  auto tryBind = [&](const std::string& h) {
    // The two library calls report differently, one with a port or -1, the other with a bool. Both
    // are brought to a port or -1 here.
    if (port == 0) return impl_->http.bind_to_any_port(h);
    return impl_->http.bind_to_port(h, port) ? port : -1;
  };
  int bound = -1;
  if (host.empty()) {
    bound = tryBind("::");
    if (bound < 0) bound = tryBind("0.0.0.0");
  } else {
    bound = tryBind(host);
  }
  if (bound < 0) {
    if (port == 0) return Error("listen tcp " + JoinHostPort(host, "0") + ": bind failed");
    return Error("listen tcp " + JoinHostPort(host, std::to_string(port)) +
                 ": bind: address already in use or not available");
  }
  impl_->thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "diag-http");
    // An exception leaving a thread's function would end the whole process.
    try {
      // Blocks until stop() is called.
      impl_->http.listen_after_bind();
    } catch (...) {
      // The server task ends; the process goes on.
    }
  });
  // stop() only acts on a running server: wait until the loop is up so that a
  // Stop right after Listen cannot miss it.
  for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above ends after 5000 rounds of at least 1 ms, so the port is returned even if the
  // loop has not reported itself running by then.
  return bound;
}

// May be called again, as the destructor does: a joined thread is no longer joinable. It must not
// be called from a route handler, because the join would wait for that handler to finish.
void Server::Stop() {
  if (!impl_) return;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Builds the Prometheus text, keeping the HELP and TYPE lines of each metric directly ahead of its
// samples. Nothing is cached between requests.
std::string Server::MetricsText() const {
  std::string out;
  for (const auto& f : Figures()) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} ", f.name, f.help,
                   f.name, f.type, f.name);
    AppendNumber(out, f.value);
    out += '\n';
  }
  // Comes from this server's options and not from the shared metrics, so it is not part of Figures
  // and is written separately here and in VarsJson.
  fmt::format_to(std::back_inserter(out),
                 "# HELP hj212_platform_link_required 1 when the platform link counts for "
                 "health (0 in standalone mode).\n# TYPE hj212_platform_link_required "
                 "gauge\nhj212_platform_link_required {}\n",
                 opts_.requirePlatformLink ? 1 : 0);
  out +=
      "# HELP hj212_frames_rejected_total Frames rejected, by reason.\n"
      "# TYPE hj212_frames_rejected_total counter\n";
  for (const auto& r : RejectedFrames())
    fmt::format_to(std::back_inserter(out), "hj212_frames_rejected_total{{reason=\"{}\"}} {}\n",
                   r.reason, r.value);
  AppendStationLastSeen(out);
  AppendHistogram(out, "hj212_publish_latency_seconds", "Time spent in one publication.",
                  metrics::M().publishLatency);
  AppendHistogram(out, "hj212_datatime_skew_seconds",
                  "Distance between a packet's DataTime and its arrival.",
                  metrics::M().dataTimeSkew);
  return out;
}

// Uses the metric names of the text form, with labels turned into nested objects: rejected frames
// are keyed by reason. The per-station series are left out.
std::string Server::VarsJson() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& f : Figures()) w.Key(f.name).Float64(f.value);
  w.Key("hj212_platform_link_required").Int(opts_.requirePlatformLink ? 1 : 0);
  w.Key("hj212_frames_rejected_total").BeginObject();
  for (const auto& r : RejectedFrames()) w.Key(r.reason).Uint(r.value);
  w.EndObject();
  w.Key("hj212_publish_latency_seconds");
  WriteHistogramJson(w, metrics::M().publishLatency);
  w.Key("hj212_datatime_skew_seconds");
  WriteHistogramJson(w, metrics::M().dataTimeSkew);
  w.EndObject();
  return out;
}

// One object per row of the station table, keyed by MN. Rows may be of stations outside the
// configuration, which is why each has a "configured" flag.
std::string Server::StationsJson() const {
  auto conf = Configured();
  const std::int64_t appliedMs = conf ? conf->appliedMs : 0;
  // System clock in milliseconds since the epoch, to be set against the packet, frame and
  // configuration times. The steady clock would not be comparable.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [mn, s, configured] : metrics::StationTable().Rows()) {
    w.Key(mn).BeginObject();
    w.Key("remote").String(s.remote);
    w.Key("packets").Uint(s.packets);
    // The times are raw milliseconds, while the members ending in "Seconds" are divided by 1000.
    w.Key("lastPacketTime").Int(s.lastPacketMs);
    w.Key("lastError").String(s.lastError);
    w.Key("configured").Bool(configured);
    w.Key("connected").Bool(s.connections > 0);
    w.Key("lastFrameTime").Int(s.lastFrameMs);
    // Since the last frame, or since the configuration was applied when the
    // station has sent nothing since.
    const std::int64_t since = std::max({s.lastFrameMs, s.lastPacketMs, appliedMs});
    w.Key("silentSeconds");
    // With no time known at all, null is written instead of a silence reaching back to 1970.
    // Otherwise 4200 ms gives 4.2, and a time ahead of the clock gives 0.
    if (since > 0)
      w.Float64(static_cast<double>(std::max<std::int64_t>(0, now - since)) / 1000.0);
    else
      w.Null();
    w.Key("protocol");
    // A protocol of 0 stands for not known and becomes null.
    if (s.protocol != 0)
      w.Int(s.protocol);
    else
      w.Null();
    w.Key("encrypted").Bool(s.encrypted);
    w.Key("accepted").Uint(s.accepted);
    w.Key("duplicates").Uint(s.duplicates);
    w.Key("answers").Uint(s.answers);
    w.Key("rejects").BeginObject();
    w.Key("crc").Uint(s.rejectedCrc);
    w.Key("envelope").Uint(s.rejectedEnvelope);
    w.Key("malformed").Uint(s.rejectedMalformed);
    w.Key("unknownMn").Uint(s.unknownMn);
    w.Key("noMatchingTag").Uint(s.noMatchingTag);
    w.Key("refused").Uint(s.refused);
    w.EndObject();
    w.Key("clockSkewSeconds");
    // A flag decides here because a skew of 0 is a real value.
    if (s.hasClockSkew)
      w.Float64(static_cast<double>(s.clockSkewMs) / 1000.0);
    else
      w.Null();
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// Each call replaces the whole configuration. Sorting comes first because std::unique removes only
// equal neighbours: B, A, B becomes A, B.
void SetConfiguredStations(std::vector<std::string> mns, std::int64_t appliedMs) {
  std::sort(mns.begin(), mns.end());
  mns.erase(std::unique(mns.begin(), mns.end()), mns.end());
  // Must run before `mns` is moved away below. A request between this step and the swap can see
  // the new table flags with the former list.
  metrics::StationTable().SetConfigured(mns);
  auto next = std::make_shared<ConfiguredStations>();
  next->mns = std::move(mns);
  next->appliedMs = appliedMs;
  // Taken once the new list is complete, so readers wait only for the pointer swap.
  std::lock_guard lk(gConfiguredMu);
  gConfigured = std::move(next);
}

// Gathers all reasons instead of stopping at the first, so one answer names each problem. No
// reason gives 200, any reason 503.
std::pair<int, std::string> Server::Health() const {
  std::string reasons;
  // Looks at the connection alone. The broker gauge in Figures also needs the broker not to be
  // stalled, so the two can differ.
  if (metrics::M().brokerConnected.Get() != 1) reasons += "broker connection down\n";
  if (opts_.requirePlatformLink && metrics::M().platformLinkUp.Get() != 1)
    reasons += "platform link down\n";
  // A stallAfter of zero turns the check off, and an empty outbox is not a stall however long ago
  // a message was last taken.
  if (opts_.stallAfter.count() > 0 && metrics::M().outboxMessages.Get() > 0) {
    // Both values are on the steady clock, so changes of the system time do not matter. With a
    // limit of 30 s and the last message taken 45000 ms ago, the reason reads 45.0s.
    auto stalledMs = metrics::SteadyNowMs() - metrics::M().outboxLastTakenMs.Get();
    if (std::chrono::milliseconds(stalledMs) >= opts_.stallAfter)
      reasons +=
          fmt::format("outbox stalled: {} messages waiting, none taken by the broker for {:.1f}s\n",
                      metrics::M().outboxMessages.Get(), static_cast<double>(stalledMs) / 1000.0);
  }
  if (reasons.empty()) return {200, "ok\n"};
  return {503, reasons};
}

}  // namespace hj::diag
