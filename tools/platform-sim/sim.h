// platform-sim: a stand-in for the platform's driver-management service
// (DriverService over gRPC), for tests and for people trying the driver.
// It answers HealthCheck and the four unary requests with configurable
// answers and records what it received; on the seven command streams it
// records each stream's metadata and every reply, pushes requests scripted
// through this API, and sends the configured start configuration whenever
// all seven streams of a driver are open. gRPC stays behind the pimpl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hj::platformsim {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr int kStreamKinds = 7;
// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
const char* KindName(StreamKind k);
std::optional<StreamKind> KindFromName(const std::string& name);

// The answer to HealthCheck.
struct HealthAnswer {
  int status = 1;  // UNKNOWN 0, SERVING 1, NOT_SERVING 2, SERVICE_UNKNOWN 3 (others allowed)
  std::vector<std::pair<int, std::string>> errors{};  // (code, message) entries
  std::chrono::milliseconds delay{0};                 // wait before answering
  int grpcCode = 0;  // non-zero: fail the call with this gRPC status code
};

// The answer to one of the unary methods "Event", "CommandLog",
// "UpdateTableData", "FindTableData".
struct UnaryAnswer {
  bool status = true;
  std::int32_t code = 0;
  std::string info{};
  std::string detail{};
  std::string result{};
  std::chrono::milliseconds delay{0};  // wait before answering
};

// One received unary request; for FindTableData the TableDataRequest
// fields, otherwise project and data.
struct UnaryCall {
  std::string method{};
  std::string project{};
  std::string data{};
  std::string raw{};  // the request message as it came off the wire
  std::string projectId{};
  std::string service{};
  std::string driverId{};
  std::string tableId{};
  std::string tableDataId{};
  std::map<std::string, std::string> metadata{};
};

struct HealthCall {
  std::string service{};
  std::string projectId{};
  std::string driverId{};
  std::map<std::string, std::string> metadata{};
  std::string peer{};  // tells the connections apart
};

// One command stream as the service saw it.
struct StreamInfo {
  std::uint64_t id = 0;
  StreamKind kind = StreamKind::Schema;
  std::map<std::string, std::string> metadata{};  // every entry the client sent (grpc-* excluded)
  std::string driverKey{};                        // serviceid/projectid/driverid as sent
  std::string peer{};
  bool open = true;
};

// One reply received on a stream. `payload` is the message's `message`
// (schema, start, run, write tag, batch run) or `data` (debug, HTTP proxy).
struct Reply {
  StreamKind kind = StreamKind::Schema;
  std::uint64_t streamId = 0;
  std::string request{};
  std::string payload{};
  std::chrono::steady_clock::time_point at{};
};

// A request to push on a stream. Fields a stream does not use are ignored;
// an empty `request` gets a generated identifier.
struct Request {
  std::string request{};
  std::string tableId{};
  std::string id{};
  std::vector<std::string> ids{};  // batch run
  std::string serialNo{};
  std::string command{};  // run, write tag, batch run
  std::string config{};   // start
  std::string data{};     // debug, HTTP proxy
  std::string type{};     // HTTP proxy
  std::string headers{};  // HTTP proxy
};

struct Options {
  std::string listen = "127.0.0.1:0";
  // Sent on the start stream each time all seven streams of a driver are open.
  std::optional<std::string> startConfig;
  // Send a schema request at the same moments (before the start configuration).
  bool sendSchema = false;
  // Receives one JSON object per line describing each event (for people).
  std::function<void(const std::string&)> eventLog;
  // Keep every call, stream and reply for the query operations below. A
  // long-running sim for people turns this off so memory stays flat.
  bool record = true;
};

class Sim {
 public:
  explicit Sim(Options o);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Starts listening; with port 0 a free port is picked (see Port).
  Status Start();
  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // Ends every call and stops listening.
  void Shutdown();
  // Drops every connection: shuts the server down and listens again on the
  // same port.
  Status Restart();

  // ---- answers
  void SetHealth(HealthAnswer a);
  void SetUnaryAnswer(const std::string& method, UnaryAnswer a);
  void SetStartConfig(std::optional<std::string> config);
  void SetSendSchema(bool on);

  // ---- what was received
  std::vector<HealthCall> HealthCalls() const;
  std::vector<UnaryCall> UnaryCalls() const;
  std::vector<StreamInfo> Streams() const;  // every stream ever opened, in order
  int OpenStreams() const;
  int OpenStreams(StreamKind k) const;
  // Waits until exactly/at least n streams are open (predicate on the count).
  bool WaitOpenStreams(const std::function<bool(int)>& pred, std::chrono::milliseconds timeout);
  // Waits until HealthCheck has been called at least n times in total.
  bool WaitHealthCalls(size_t n, std::chrono::milliseconds timeout);
  // Waits until at least n unary calls have been received in total.
  bool WaitUnaryCalls(size_t n, std::chrono::milliseconds timeout);

  // ---- scripted requests, pushed on the newest open stream of the kind.
  // Returns the request identifier, or an error when no such stream is open.
  Result<std::string> Send(StreamKind k, Request r);
  // Takes the first reply to `request` (waits up to `timeout`).
  std::optional<Reply> WaitReply(const std::string& request, std::chrono::milliseconds timeout);
  // Every reply received so far (taken ones excluded).
  std::vector<Reply> Replies() const;

  // ---- faults
  // Ends the newest open stream of the kind; false when none is open.
  bool EndStream(StreamKind k);
  // Ends every open stream (the connection itself stays).
  void EndAllStreams();
  // While on, streams of the kind are ended as soon as they are opened.
  void RefuseStreams(StreamKind k, bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hj::platformsim
