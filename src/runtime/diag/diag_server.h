// Diagnostic HTTP server: Prometheus metrics, the same figures as JSON, a
// per-station table and a health answer.
//   /metrics          Prometheus text format
//   /debug/vars       the same figures as one JSON object
//   /debug/stations   per MN: remote address, packets, last packet time, last error
//   /healthz          200 while the broker and the platform link are up, else 503 + reason
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <string>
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

// Process CPU seconds (user + system) and resident memory in bytes.
double ProcessCpuSeconds();
long ProcessRssBytes();

// Joins host and port as an address, the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace hj::diag
