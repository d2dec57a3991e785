// Diagnostic HTTP server: Prometheus metrics, the same figures as JSON, a
// per-station table and a health answer.
//   /metrics          Prometheus text format
//   /debug/vars       the same figures as one JSON object
//   /debug/stations   per MN: connection, protocol, frames by outcome, last error
//   /healthz          200 while the broker and the platform link are up, else 503 + reason
// and the pages of the station console that the driver adds (AddConsolePage).
// The console pages and /debug/stations show station data: they answer
// loopback clients, and others only with the console token when one is set.
//   POST /stations/{mn}/commands   a command to a station (with a command token)
#pragma once

#include <chrono>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hj::diag {

// What /healthz reports besides the broker state: whether the platform link
// counts (false in standalone mode, where there is no link).
struct HealthOptions {
  bool requirePlatformLink = true;
  // Unhealthy when messages wait in the outbox and the transport has taken
  // none for this long (mq.timeout); 0: not checked.
  std::chrono::nanoseconds stallAfter{0};
};

class Server {
 public:
  explicit Server(HealthOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (host "" = all interfaces, port 0 = system-chosen) and
  // serves on a thread of its own until Stop. Returns the bound port.
  Result<int> Listen(const std::string& host, int port);
  void Stop();

  // The page bodies, also used by tests.
  std::string MetricsText() const;
  std::string VarsJson() const;
  std::string StationsJson() const;
  // (status, body)
  std::pair<int, std::string> Health() const;

 private:
  void AddFallbackRoutes();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HealthOptions opts_;
};

// The MNs of the start configuration in force and when it was applied (ms since
// the epoch). /metrics exports a last-seen time for each of them, so the number
// of series follows the configuration, never the traffic; at most
// kMaxStationSeries of them (the first in MN order). The table behind
// /debug/stations follows the same set (metrics::Stations::SetConfigured).
void SetConfiguredStations(std::vector<std::string> mns, std::int64_t appliedMs);
inline constexpr std::size_t kMaxStationSeries = 10000;

// A request to a console page, as the page handler sees it.
struct PageRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // decoded, without the query
  std::map<std::string, std::string> query;
  std::string body;
};
struct PageResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
using PageHandler = std::function<PageResponse(const PageRequest&)>;

// Adds a console page to every diagnostic server, running or started later.
// `path` is matched exactly, or as a prefix when it ends in '/'; the longest
// match wins. "/" replaces the plain index of the diagnostic pages. A POST
// body over kMaxPageBody bytes is refused with 413 before the handler runs.
void AddConsolePage(std::string method, std::string path, PageHandler handler);
inline constexpr std::size_t kMaxPageBody = 64 * 1024;

// The token that opens the console pages and /debug/stations to clients
// other than loopback (pprof.consoleToken); empty: loopback only.
void SetConsoleToken(std::string token);

// Whether a client may see station data. Loopback addresses (127.0.0.0/8,
// ::1, IPv4-mapped loopback) always may; others only when a token is set
// and they present it as "Authorization: Bearer <token>" or in the console
// cookie (set by opening a console page with ?token=<token>).
enum class Access { Allowed, NeedToken, LoopbackOnly };
Access ConsoleAccess(std::string_view remoteAddr, std::string_view authorization,
                     std::string_view cookieHeader);
bool IsLoopbackAddress(std::string_view addr);
// The cookie that carries the console token.
inline constexpr std::string_view kConsoleCookie = "hj212_console";
// POST /stations/{mn}/commands: the request body is handed to `handler`
// with the MN (URL-decoded) and its (HTTP status, JSON body) is the answer.
// Served only once a non-empty `token` is set (404 before), and only to
// requests with "Authorization: Bearer <token>" (401 otherwise; compared in
// constant time, never logged). The handler may take as long as the command.
using CommandHandler =
    std::function<std::pair<int, std::string>(const std::string& mn, const std::string& body)>;
void SetCommandEndpoint(std::string token, CommandHandler handler);

// Whether `got` equals `want`, in a time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view got, std::string_view want);

// Process CPU seconds (user + system) and resident memory in bytes.
double ProcessCpuSeconds();
long ProcessRssBytes();

// Joins host and port as an address, the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace hj::diag
