/*
 * Runs an in-process gRPC service that drivers connect to, pushes requests to them and collects
 * what they send back. SimService hands each stream to Impl::Serve, which registers it in the map
 * of open streams and reads replies until the stream ends, while Send picks the newest matching
 * stream and writes through Push. Handlers notify a condition variable after changing shared
 * state, which wakes the Wait methods. One mutex guards settings and records, another the server's
 * lifetime, and each stream has its own for writes. Start must succeed before drivers can connect;
 * Shutdown and Restart keep the records and the chosen port.
 */
#include "sim.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/json_writer.h"
#include "driver/driver.grpc.pb.h"

namespace hj::platformsim {

namespace {

// Indexed by the numeric value of StreamKind, so the order must follow the enum; KindFromName
// casts the index back.
const char* const kNames[kStreamKinds] = {"schema",   "start", "run",      "writeTag",
                                          "batchRun", "debug", "httpProxy"};

// Decodes hexadecimal text and returns the input unchanged if its length is odd or a character is
// no hex digit. "6431" becomes "d1": 6*16+4 is 'd' and 3*16+1 is '1'. Plain text that happens to
// consist of an even number of hex digits is decoded as well.
std::string Unhex(const std::string& h) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (h.size() % 2) return h;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return h;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// Copies keys and values, since the context holds them only as views that end with the call. When
// a key is repeated, the last value is kept.
std::map<std::string, std::string> Metadata(const grpc::ServerContext* ctx) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    if (key.rfind("grpc-", 0) == 0) continue;
    m[key] = std::string(v.data(), v.size());
  }
  return m;
}

std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Requests the service pushes, built from the scripted Request.
void Fill(::driver::SchemaRequest& m, const Request& r) {
  m.set_request(r.request);
}
// Serve calls Fill and Payload on its template types, so overload resolution picks the fields. A
// stream with a new message type needs an overload of each.
void Fill(::driver::StartRequest& m, const Request& r) {
  m.set_request(r.request);
  m.set_config(r.config);
}
// Serves both the run and the write-tag stream, which share this message type.
void Fill(::driver::RunRequest& m, const Request& r) {
  m.set_request(r.request);
  m.set_tableid(r.tableId);
  m.set_id(r.id);
  m.set_serialno(r.serialNo);
  m.set_command(r.command);
}
void Fill(::driver::BatchRunRequest& m, const Request& r) {
  m.set_request(r.request);
  m.set_tableid(r.tableId);
  for (const auto& id : r.ids) m.add_id(id);
  m.set_serialno(r.serialNo);
  m.set_command(r.command);
}
void Fill(::driver::Debug& m, const Request& r) {
  m.set_request(r.request);
  m.set_data(r.data);
}
void Fill(::driver::HttpProxyRequest& m, const Request& r) {
  m.set_request(r.request);
  m.set_type(r.type);
  m.set_headers(r.headers);
  m.set_data(r.data);
}

// The envelope field of each reply.
const std::string& Payload(const ::driver::SchemaResult& m) {
  return m.message();
}
// Returns a reference into the message, so the caller must copy the text before it clears or
// reuses that message.
const std::string& Payload(const ::driver::StartResult& m) {
  return m.message();
}
const std::string& Payload(const ::driver::RunResult& m) {
  return m.message();
}
const std::string& Payload(const ::driver::BatchRunResult& m) {
  return m.message();
}
// Debug messages travel both ways in the same type, hence a Fill and a Payload overload for it.
const std::string& Payload(const ::driver::Debug& m) {
  return m.data();
}
const std::string& Payload(const ::driver::HttpProxyResult& m) {
  return m.data();
}

// One open stream. Serve, the map of open streams and a Push in progress share ownership, so the
// entry may outlive the call, but ctx and the stream behind write do not.
struct StreamEntry {
  StreamInfo info;
  // Used for cancelling under Impl::mu only. Serve takes the entry out of the map under that lock
  // before it returns, so the pointer is valid for every entry still in the map.
  grpc::ServerContext* ctx = nullptr;
  // gRPC allows one write at a time on a stream; this also guards alive.
  std::mutex writeMu;
  bool alive = true;
  // Hides the message types, so that streams of different kinds fit in one map.
  std::function<bool(const Request&)> write;
};

}  // namespace

const char* KindName(StreamKind k) {
  return kNames[static_cast<int>(k)];
}

std::optional<StreamKind> KindFromName(const std::string& name) {
  for (int i = 0; i < kStreamKinds; ++i)
    if (name == kNames[i]) return static_cast<StreamKind>(i);
  return std::nullopt;
}

class SimService;

// State shared by the public methods and the gRPC handlers, which reach it through a raw pointer;
// it must therefore outlive the server. mu and an entry's writeMu are never held together.
struct Sim::Impl {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  HealthAnswer health;
  std::map<std::string, UnaryAnswer> answers;
  std::vector<HealthCall> healthCalls;
  std::vector<UnaryCall> unaryCalls;
  std::vector<StreamInfo> streams;
  // Keyed by stream id. Ids only grow, so iteration runs from the oldest stream to the newest,
  // which Newest relies on.
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> open;
  // A queue for each request id, because a request can be answered more than once; WaitReply takes
  // the oldest first.
  std::map<std::string, std::deque<Reply>> replies;
  std::uint64_t nextStream = 1;
  std::set<StreamKind> refused;
  // Atomic because Push draws ids without holding mu.
  std::atomic<std::uint64_t> nextRequest{1};

  std::mutex serverMu;
  std::unique_ptr<SimService> service;
  std::unique_ptr<grpc::Server> server;
  std::string host;
  // 0 until the first successful Start, then kept so that a restart listens on the same port.
  int port = 0;

  // Builds one JSON line and hands it to the log callback. Handlers call it without holding mu, so
  // the callback may use methods that lock mu; it can run on several threads at once and has to do
  // its own locking.
  void Event(const std::function<void(json::Writer&)>& body) {
    if (!opts.eventLog) return;
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    body(w);
    w.EndObject();
    opts.eventLog(out);
  }

  // Number of kinds with an open stream for the driver `key`.
  int KindsOpen(const std::string& key) const {
    // The caller holds mu. A set, so that two streams of the same kind count once.
    std::set<StreamKind> kinds;
    for (const auto& [id, e] : open)
      if (e->info.driverKey == key) kinds.insert(e->info.kind);
    return static_cast<int>(kinds.size());
  }

  // A null key matches any driver. The last match in id order wins, and the result is null when
  // there is none. The caller holds mu.
  std::shared_ptr<StreamEntry> Newest(StreamKind k, const std::string* key) const {
    std::shared_ptr<StreamEntry> best;
    for (const auto& [id, e] : open)
      if (e->info.kind == k && (!key || e->info.driverKey == *key)) best = e;
    return best;
  }

  // Writes one request and returns its id, which the caller can pass to WaitReply. An empty id is
  // replaced by a generated one such as "sim-1".
  Result<std::string> Push(const std::shared_ptr<StreamEntry>& e, Request r) {
    if (r.request.empty()) r.request = fmt::format("sim-{}", nextRequest.fetch_add(1));
    {
      // Holding the lock over both the check and the write keeps Serve from returning, and the
      // stream from vanishing, in between.
      std::lock_guard lk(e->writeMu);
      if (!e->alive || !e->write(r)) return Error("platform-sim: stream is closed");
    }
    // Logged after the write, so a fast driver's reply event can come before this one.
    Event([&](json::Writer& w) {
      w.Key("event").String("request").Key("stream").String(KindName(e->info.kind));
      w.Key("streamId").Uint(e->info.id).Key("request").String(r.request);
    });
    return r.request;
  }

  // Occupies its gRPC thread for the whole life of a stream. Out is what the service sends and In
  // what the driver answers.
  template <class Out, class In>
  grpc::Status Serve(StreamKind kind, grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<Out, In>* rw) {
    auto e = std::make_shared<StreamEntry>();
    e->ctx = ctx;
    e->info.kind = kind;
    e->info.metadata = Metadata(ctx);
    e->info.peer = ctx->peer();
    // The metadata values as received, not decoded: "s1", "p1" and "d1" give "s1/p1/d1". A missing
    // header leaves its part empty.
    e->info.driverKey = Get(e->info.metadata, "serviceid") + "/" +
                        Get(e->info.metadata, "projectid") + "/" +
                        Get(e->info.metadata, "driverid");
    e->write = [rw](const Request& r) {
      Out m;
      Fill(m, r);
      return rw->Write(m);
    };
    bool allOpen = false;
    std::optional<std::string> startConfig;
    bool schema = false;
    {
      std::lock_guard lk(mu);
      e->info.id = nextStream++;
      // A refused stream still uses up an id and is recorded as closed, but never enters the map,
      // so Send cannot choose it.
      if (refused.count(kind)) {
        e->info.open = false;
        if (opts.record) streams.push_back(e->info);
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "platform-sim: stream refused");
      }
      // True only for the stream that completes the set. Going from 6 kinds to 7 counts; a second
      // run stream when all 7 are open does not, so the configuration is not sent twice. After a
      // stream drops and reopens the count goes from 6 to 7 again and it is resent.
      int before = KindsOpen(e->info.driverKey);
      open[e->info.id] = e;
      if (opts.record) streams.push_back(e->info);
      allOpen = before < kStreamKinds && KindsOpen(e->info.driverKey) == kStreamKinds;
      // Copied under the lock, because the setters may change the options while the stream runs.
      startConfig = opts.startConfig;
      schema = opts.sendSchema;
    }
    cv.notify_all();
    Event([&](json::Writer& w) {
      w.Key("event").String("stream-open").Key("stream").String(KindName(kind));
      w.Key("streamId").Uint(e->info.id).Key("peer").String(e->info.peer);
      w.Key("metadata").BeginObject();
      for (const auto& [k, v] : e->info.metadata) w.Key(k).String(v);
      w.EndObject().Key("decoded").BeginObject();
      for (const char* k : {"serviceid", "projectid", "driverid", "drivername"})
        w.Key(k).String(Unhex(Get(e->info.metadata, k)));
      w.EndObject();
    });
    if (allOpen) {
      std::shared_ptr<StreamEntry> se, st;
      {
        std::lock_guard lk(mu);
        // Looked up again because the driver's other streams may have closed or been replaced
        // since the count; a null result is skipped below.
        se = Newest(StreamKind::Schema, &e->info.driverKey);
        st = Newest(StreamKind::Start, &e->info.driverKey);
      }
      // The result is ignored: a stream closing at this moment is no error here, and its return
      // will trigger another push.
      if (schema && se) (void)Push(se, Request{});
      if (startConfig && st) {
        Request r;
        r.config = *startConfig;
        (void)Push(st, std::move(r));
      }
    }

    In in;
    // Blocks until a message arrives. It returns false once the driver stops sending, disconnects
    // or the call is cancelled, which leads to the cleanup below.
    while (rw->Read(&in)) {
      Reply rep{kind, e->info.id, in.request(), Payload(in), std::chrono::steady_clock::now()};
      Event([&](json::Writer& w) {
        w.Key("event").String("reply").Key("stream").String(KindName(kind));
        w.Key("streamId").Uint(e->info.id).Key("request").String(rep.request);
        w.Key("payload").String(rep.payload);
      });
      if (opts.record) {
        std::lock_guard lk(mu);
        // The map lookup uses the id before push_back moves the reply away.
        replies[rep.request].push_back(std::move(rep));
      }
      cv.notify_all();
      in.Clear();
    }
    {
      // Waits for a Push in progress and makes later ones fail, so nothing writes to the stream
      // once this handler has returned.
      std::lock_guard wl(e->writeMu);
      e->alive = false;
    }
    {
      std::lock_guard lk(mu);
      // From here on the entry can no longer be found for cancelling. The history in streams stays
      // and only its open flag changes.
      open.erase(e->info.id);
      for (auto& s : streams)
        if (s.id == e->info.id) s.open = false;
    }
    cv.notify_all();
    Event([&](json::Writer& w) {
      w.Key("event").String("stream-close").Key("stream").String(KindName(kind));
      w.Key("streamId").Uint(e->info.id);
      w.Key("cancelled").Bool(ctx->IsCancelled());
    });
    return grpc::Status::OK;
  }

  // Common part of the unary methods: adds method name, metadata and serialized request to the
  // caller's record, then replies with the answer set for that method, or with a default one.
  template <class Req>
  grpc::Status Unary(const char* method, grpc::ServerContext* ctx, const Req& req,
                     ::driver::Response* resp, UnaryCall call) {
    call.method = method;
    call.metadata = Metadata(ctx);
    call.raw = req.SerializeAsString();
    UnaryAnswer a;
    {
      // The answer is copied, so that mu is free during the delay. The call is recorded before the
      // delay, so WaitUnaryCalls wakes on arrival and not on completion.
      std::lock_guard lk(mu);
      auto it = answers.find(method);
      if (it != answers.end()) a = it->second;
      if (opts.record) unaryCalls.push_back(call);
    }
    cv.notify_all();
    Event([&](json::Writer& w) {
      w.Key("event").String("unary").Key("method").String(method);
      w.Key("project").String(call.project).Key("data").String(call.data);
      w.Key("projectId").String(call.projectId).Key("service").String(call.service);
      w.Key("driverId").String(call.driverId).Key("tableId").String(call.tableId);
      w.Key("tableDataId").String(call.tableDataId);
    });
    auto until = std::chrono::steady_clock::now() + a.delay;
    // Sleeps in short slices, so that a cancelled call ends early instead of holding up a shutdown
    // for the full delay.
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    resp->set_status(a.status);
    resp->set_code(a.code);
    resp->set_info(a.info);
    resp->set_detail(a.detail);
    resp->set_result(a.result);
    return grpc::Status::OK;
  }
};

// Adapts the generated service interface to Impl and keeps no state of its own.
class SimService final : public ::driver::DriverService::Service {
 public:
  explicit SimService(Sim::Impl* s) : s_(s) {}

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const ::driver::HealthCheckRequest* req,
                           ::driver::HealthCheckResponse* resp) override {
    HealthAnswer a;
    {
      std::lock_guard lk(s_->mu);
      a = s_->health;
      if (s_->opts.record)
        s_->healthCalls.push_back(
            {req->service(), req->projectid(), req->driverid(), Metadata(ctx), ctx->peer()});
    }
    s_->cv.notify_all();
    s_->Event([&](json::Writer& w) {
      w.Key("event").String("health").Key("service").String(req->service());
      w.Key("projectId").String(req->projectid()).Key("driverId").String(req->driverid());
      w.Key("status").Int(a.status);
    });
    auto until = std::chrono::steady_clock::now() + a.delay;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A non-zero code fails the call itself; status and errors are then not sent.
    if (a.grpcCode != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(a.grpcCode),
                          "platform-sim: health failure");
    }
    resp->set_status(static_cast<::driver::HealthCheckResponse::ServingStatus>(a.status));
    for (const auto& [code, msg] : a.errors) {
      auto* e = resp->add_errors();
      e->set_code(static_cast<::driver::Error::ErrorCode>(code));
      e->set_message(msg);
    }
    return grpc::Status::OK;
  }

  // The remote method of this name, which has nothing to do with Impl::Event, the log writer.
  grpc::Status Event(grpc::ServerContext* ctx, const ::driver::Request* req,
                     ::driver::Response* resp) override {
    return s_->Unary("Event", ctx, *req, resp, FromRequest(*req));
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const ::driver::Request* req,
                          ::driver::Response* resp) override {
    return s_->Unary("CommandLog", ctx, *req, resp, FromRequest(*req));
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const ::driver::Request* req,
                               ::driver::Response* resp) override {
    return s_->Unary("UpdateTableData", ctx, *req, resp, FromRequest(*req));
  }
  grpc::Status FindTableData(grpc::ServerContext* ctx, const ::driver::TableDataRequest* req,
                             ::driver::Response* resp) override {
    // This request type has other fields than the three methods above, so the record is filled
    // here; project and data are left unset.
    UnaryCall c;
    c.projectId = req->projectid();
    c.service = req->service();
    c.driverId = req->driverid();
    c.tableId = req->tableid();
    c.tableDataId = req->tabledataid();
    return s_->Unary("FindTableData", ctx, *req, resp, std::move(c));
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* rw) override {
    return s_->Serve(StreamKind::Schema, ctx, rw);
  }
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* rw) override {
    return s_->Serve(StreamKind::Start, ctx, rw);
  }
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) override {
    return s_->Serve(StreamKind::Run, ctx, rw);
  }
  // Same messages as the run stream; only the kind passed on keeps the two apart.
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) override {
    return s_->Serve(StreamKind::WriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* rw) override {
    return s_->Serve(StreamKind::BatchRun, ctx, rw);
  }
  grpc::Status DebugStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* rw) override {
    return s_->Serve(StreamKind::Debug, ctx, rw);
  }
  grpc::Status HttpProxyStream(grpc::ServerContext* ctx,
                               grpc::ServerReaderWriter<::driver::HttpProxyRequest,
                                                        ::driver::HttpProxyResult>* rw) override {
    return s_->Serve(StreamKind::HttpProxy, ctx, rw);
  }

 private:
  static UnaryCall FromRequest(const ::driver::Request& r) {
    UnaryCall c;
    c.project = r.project();
    c.data = r.data();
    return c;
  }
  Sim::Impl* s_;
};

// Stores the options only; nothing listens until Start.
Sim::Sim(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(o);
}

Sim::~Sim() {
  // Handlers use Impl, so they must have finished before it is freed.
  Shutdown();
}

// Does nothing when the server is already running, and can be called again after a failure or a
// shutdown.
Status Sim::Start() {
  std::lock_guard lk(impl_->serverMu);
  if (impl_->server) return OkStatus();
  std::string listen = impl_->opts.listen;
  // The last colon, so that "[::1]:9224" keeps the whole bracketed address as its host.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error("platform-sim: --listen wants host:port");
  impl_->host = listen.substr(0, colon);
  if (impl_->port != 0) listen = fmt::format("{}:{}", impl_->host, impl_->port);
  impl_->service = std::make_unique<SimService>(impl_.get());
  grpc::ServerBuilder b;
  int selected = 0;
  b.AddListeningPort(listen, grpc::InsecureServerCredentials(), &selected);
  b.RegisterService(impl_->service.get());
  impl_->server = b.BuildAndStart();
  // The selected port stays 0 when the address could not be bound, which is a failure even if a
  // server object was returned.
  if (!impl_->server || selected == 0) {
    impl_->server.reset();
    return Error("platform-sim: cannot listen on " + listen);
  }
  impl_->port = selected;
  // Runs with serverMu held, so the log callback must not call Start or Shutdown from this event.
  impl_->Event([&](json::Writer& w) {
    w.Key("event").String("listening").Key("address").String(Address());
  });
  return OkStatus();
}

int Sim::Port() const {
  return impl_->port;
}
std::string Sim::Address() const {
  return fmt::format("{}:{}", impl_->host, impl_->port);
}

void Sim::Shutdown() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lk(impl_->serverMu);
    // Taken out under the lock, so that only one caller shuts it down and a repeated call returns
    // at once.
    server = std::move(impl_->server);
  }
  if (!server) return;
  // Open streams never end by themselves: cancel them right away.
  EndAllStreams();
  // Calls still running after 200 ms are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  // The server goes before the service, because it refers to the service until it is destroyed.
  server.reset();
  std::lock_guard lk(impl_->serverMu);
  impl_->service.reset();
}

Status Sim::Restart() {
  Shutdown();
  return Start();
}

// Applies to checks that arrive from now on; one already waiting out its delay keeps its own copy.
void Sim::SetHealth(HealthAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->health = std::move(a);
}

// The key is the name the handlers pass to Unary, such as "FindTableData"; another spelling would
// never be looked up.
void Sim::SetUnaryAnswer(const std::string& method, UnaryAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[method] = std::move(a);
}

// Read when a driver completes its set of streams, so one that is already fully connected gets
// nothing until it reopens a stream. Without a value no configuration is pushed.
void Sim::SetStartConfig(std::optional<std::string> config) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.startConfig = std::move(config);
}

void Sim::SetSendSchema(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.sendSchema = on;
}

std::vector<HealthCall> Sim::HealthCalls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->healthCalls;
}

std::vector<UnaryCall> Sim::UnaryCalls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->unaryCalls;
}

// Includes closed and refused streams, told apart by their open flag; empty when recording is off.
std::vector<StreamInfo> Sim::Streams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams;
}

int Sim::OpenStreams() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->open.size());
}

int Sim::OpenStreams(StreamKind k) const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (const auto& [id, e] : impl_->open) n += e->info.kind == k;
  return n;
}

// The predicate runs with mu held, so it must not call back into methods that lock it. Returns
// false if it still does not hold at the timeout.
bool Sim::WaitOpenStreams(const std::function<bool(int)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout,
                            [&] { return pred(static_cast<int>(impl_->open.size())); });
}

// n is the total since the sim was created, not the number of new calls, and it only grows while
// recording is on.
bool Sim::WaitHealthCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->healthCalls.size() >= n; });
}

bool Sim::WaitUnaryCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->unaryCalls.size() >= n; });
}

Result<std::string> Sim::Send(StreamKind k, Request r) {
  std::shared_ptr<StreamEntry> e;
  {
    // The lock covers the lookup only: a write can block, and handlers need mu to store replies.
    std::lock_guard lk(impl_->mu);
    e = impl_->Newest(k, nullptr);
  }
  if (!e) return Error(fmt::format("platform-sim: no open {} stream", KindName(k)));
  return impl_->Push(e, std::move(r));
}

// Removes the reply it returns, so a second wait on the same id gets the next one. Needs recording
// to be on.
std::optional<Reply> Sim::WaitReply(const std::string& request, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  auto has = [&] {
    auto it = impl_->replies.find(request);
    return it != impl_->replies.end() && !it->second.empty();
  };
  if (!impl_->cv.wait_for(lk, timeout, has)) return std::nullopt;
  auto it = impl_->replies.find(request);
  Reply r = std::move(it->second.front());
  it->second.pop_front();
  // Drops the empty queue, so that finished request ids do not pile up in the map.
  if (it->second.empty()) impl_->replies.erase(it);
  return r;
}

// Lists the replies not yet taken by WaitReply, grouped by request id in text order, so "sim-10"
// comes before "sim-2"; within one id they keep their arrival order.
std::vector<Reply> Sim::Replies() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Reply> out;
  for (const auto& [id, q] : impl_->replies)
    for (const auto& r : q) out.push_back(r);
  return out;
}

bool Sim::EndStream(StreamKind k) {
  std::lock_guard lk(impl_->mu);
  auto e = impl_->Newest(k, nullptr);
  if (!e) return false;
  // Only asks for cancellation. The stream stays in the map until its handler notices, so callers
  // that need it gone should wait with WaitOpenStreams.
  e->ctx->TryCancel();
  return true;
}

// Affects new streams only; those already open stay open.
void Sim::RefuseStreams(StreamKind k, bool on) {
  std::lock_guard lk(impl_->mu);
  if (on)
    impl_->refused.insert(k);
  else
    impl_->refused.erase(k);
}

void Sim::EndAllStreams() {
  std::lock_guard lk(impl_->mu);
  for (const auto& [id, e] : impl_->open) e->ctx->TryCancel();
}

}  // namespace hj::platformsim

// For programs that run this sim in-process (tests, benchmarks) under
// ThreadSanitizer: gRPC, protobuf and abseil come from Debian without
// instrumentation, so the synchronisation inside them is invisible and every
// buffer they hand across threads would be reported. Accesses made on their
// behalf (memcpy, malloc, free called from those libraries) are therefore
// ignored; our own code stays fully checked.
// libstdc++ 12's std::atomic<std::shared_ptr> unlocks its internal spin bit
// with a relaxed operation, which the sanitizer reports as a race between
// load() and store(); that one is suppressed too.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
// The sanitizer runtime looks this function up by its exact name, hence the C linkage.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::_Sp_atomic\n";
}
