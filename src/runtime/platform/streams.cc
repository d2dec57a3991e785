// The seven command streams: keepers that hold them open, the receive loops,
// and the handlers that answer each request through the Driver.
#include <condition_variable>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "runtime/config/config.h"
#include "runtime/log/logger.h"
#include "runtime/platform/client_impl.h"
#include "runtime/platform/grpc_util.h"
#include "runtime/platform/start_config.h"

namespace hj::platform {

namespace {

// Handlers running at once on one stream; past this the receive loop waits
// for one to finish (HTTP/2 flow control then holds the platform back). Each
// stream has its own budget, so a flood on one never holds up another.
constexpr int kMaxInFlightPerStream = 1024;

// One open stream. Shared by the receive loop and the handlers of its
// requests: a handler that finishes after the stream has ended still finds
// it, fails to send and logs that.
template <class Rep, class Req>
struct OpenStream {
  // Keeps the connection this stream was opened on, so Send can read its message limit after the
  // link has moved on to a newer one.
  std::shared_ptr<Connection> conn;
  grpc::ClientContext cc;  // declared before rw: the call goes first
  std::shared_ptr<Stub> stub;
  std::unique_ptr<grpc::ClientReaderWriter<Rep, Req>> rw;

  // Replies are written one at a time.
  std::mutex writeMu;
  // Guarded by writeMu. Set once, when the receive loop has ended, and never reset.
  bool sendClosed = false;

  std::mutex flightMu;
  std::condition_variable flightCv;
  // Requests taken on and not yet finished, from 0 to kMaxInFlightPerStream; guarded by flightMu.
  int inFlight = 0;

  // Called by handlers on pool threads and, for a bad start configuration, by the receive loop. An
  // error means this reply is lost; it does not end the stream by itself.
  Status Send(const Rep& m) {
    // Measured before the lock, so a large reply does not hold up other writers. A message of
    // exactly the limit passes: with a limit of 100, 100 bytes are sent and 101 are refused.
    auto n = static_cast<std::int64_t>(m.ByteSizeLong());
    if (n > conn->maxMessage()) {
      // Refused before writing: gRPC C++ would fail the whole stream.
      return StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         fmt::format("grpc: trying to send message larger than max ({} vs. {})", n,
                                     conn->maxMessage()));
    }
    std::lock_guard lk(writeMu);
    // gRPC allows no Write after WritesDone. Testing the flag under the mutex that Serve holds
    // while setting it keeps a late handler from writing after the half-close.
    if (sendClosed) {
      return StatusError(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
    }
    // A false Write only says that the stream is broken; the actual cause is the status that Serve
    // gets from Finish.
    if (!rw->Write(m)) return Error("EOF");
    return OkStatus();
  }

  void Acquire() {
    std::unique_lock lk(flightMu);
    // With 1024 requests in flight, the next one waits here on the receive loop's thread, so
    // nothing more is read from this stream until a Release.
    flightCv.wait(lk, [&] { return inFlight < kMaxInFlightPerStream; });
    ++inFlight;
  }
  void Release() {
    {
      std::lock_guard lk(flightMu);
      --inFlight;
    }
    // One wake-up is enough, because the stream's receive loop is the only one that waits in
    // Acquire.
    flightCv.notify_one();
  }
};

template <class Rep, class Req>
using StreamPtr = std::shared_ptr<OpenStream<Rep, Req>>;

template <class Rep, class Req>
using OpenFn = std::unique_ptr<grpc::ClientReaderWriter<Rep, Req>> (Stub::*)(grpc::ClientContext*);

// Opens one stream through the current connection and serves it until it
// ends; `onRequest` runs in the receive loop for every request received.
template <class Rep, class Req, class OnRequest>
Status Serve(Client::Impl& impl, const Context& ctx, std::string_view prefix, OpenFn<Rep, Req> open,
             OnRequest&& onRequest) {
  auto c = impl.Current();
  if (!c) return ClosingError();
  // Waiting first keeps the success log and the stream count below from covering a stream on a
  // channel that has not connected yet.
  HJ_RETURN_IF_ERROR(c->WaitReady());
  auto s = std::make_shared<OpenStream<Rep, Req>>();
  s->conn = c;
  const auto& cfg = config::Cfg();
  // Has to come before the stream is opened, since opening sends the metadata.
  GetGrpcContext(ctx, s->cc, cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name);
  // From here until Leave, closing the connection cancels this call. That makes the blocked Read
  // below return false, which is how Stop ends the loop.
  auto stub = c->Enter(&s->cc);
  if (!stub.ok()) return stub.error();
  s->stub = std::move(stub).value();
  s->rw = ((*s->stub).*open)(&s->cc);

  log::WithContext(ctx).Infof("{}: stream连接成功", prefix);
  // No return stands between this and the matching AddStream(-1), so each opened stream is counted
  // down again.
  impl.AddStream(1);
  Req req;
  // Read blocks and returns false for every kind of end, whether the platform finished, the
  // transport failed or the call was cancelled; Finish tells them apart.
  while (s->rw->Read(&req)) {
    onRequest(s, std::move(req));
    // A moved-from message has unspecified content, so the next Read gets a fresh one.
    req = Req();
  }
  // Counted down before the half-close, which may have to wait for a handler in the middle of a
  // Write; the stream already receives nothing more.
  impl.AddStream(-1);
  {
    // Half-close. On a call that has already ended this reports false, which
    // is not a failure of the close; gRPC C++ gives no other outcome.
    std::lock_guard lk(s->writeMu);
    s->sendClosed = true;
    s->rw->WritesDone();
  }
  // Gives the final status once reading and writing are over. Handlers may still be running then;
  // they are not waited for, and each holds its own reference to `s`.
  grpc::Status st = s->rw->Finish();
  // Takes the pointer to `cc` out of the connection while `s` is still held here. Afterwards the
  // last handler may destroy the stream at any time.
  c->Leave(&s->cc);
  // Serve does not return success: even an orderly end is an error, so the keeper logs it and
  // opens the stream again.
  if (st.ok()) return Error("EOF");  // the platform ended the stream
  return CallError(st, *c);
}

// Runs `fn` in a handler task of its own, counted against the stream's budget.
template <class Rep, class Req, class Fn>
void Dispatch(Client::Impl& impl, const StreamPtr<Rep, Req>& s, Fn&& fn) {
  // Taken on the receive loop before posting. Inside the task it would come too late, since the
  // loop could go on queueing requests without limit.
  s->Acquire();
  impl.pool.Post([s, fn = std::forward<Fn>(fn)]() mutable {
    // The destructor gives the slot back even if `fn` throws; a lost slot would shrink the
    // stream's budget for good. The raw pointer is enough because the enclosing lambda owns `s`
    // for longer.
    struct Release {
      OpenStream<Rep, Req>* s;
      ~Release() { s->Release(); }
    } release{s.get()};
    fn();
  });
}

// A fresh handler context: deadline driverGrpc.timeout, the given log
// fields, and the group when set.
struct HandlerCtx {
  Context ctx;
  CancelFunc cancel;
  // Ends the context with the handler instead of leaving it to its timeout. A copy would cancel
  // the same context when it died, so NewHandlerCtx builds its result in place, and callers should
  // pass it by reference.
  ~HandlerCtx() {
    if (cancel) cancel();
  }
};
HandlerCtx NewHandlerCtx(const std::function<Context(const Context&)>& fields) {
  // Starts from an empty Context, not from the stream's: a stream that ends or a link that closes
  // does not cancel the driver's work, which is bounded by the timeout alone. The log fields go on
  // top of the timed context.
  auto [c, cancel] = Context().WithTimeout(config::Cfg().DriverGrpc.Timeout);
  return HandlerCtx{WithGroupIfSet(fields(c)), cancel};
}
Context Module(const Context& c, const char* m) {
  return log::NewModuleContext(c, m);
}

// The GrpcResult envelope: {"code":..,"error":..,"result":..}. A result that
// cannot be written as JSON leaves the envelope empty.
std::string Envelope(int code, std::string_view err, const nlohmann::json& result) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("code").Int(code).Key("error").String(err).Key("result").Value(result);
  w.EndObject();
  if (w.error()) return std::string();
  return out;
}
// A failure with text "x" becomes {"code":400,"error":"x","result":null}; a value 5 becomes
// {"code":200,"error":"","result":5}.
std::string Envelope(const Result<nlohmann::json>& r) {
  if (!r.ok()) return Envelope(400, r.error().message(), nullptr);
  return Envelope(200, "", r.value());
}
// For operations without a value: success is {"code":200,"error":"","result":null}.
std::string Envelope(const Status& st) {
  if (!st.ok()) return Envelope(400, st.error().message(), nullptr);
  return Envelope(200, "", nullptr);
}

// Calls a driver operation, turning a failure thrown out of it into an
// error (logged at error level with where it was caught).
template <class F>
auto Guarded(const Context& ctx, F&& f) -> decltype(f()) {
  // The platform waits for a reply to its request. An exception passing through here would skip
  // the Send in the handler, so it is turned into the error that becomes a 400 envelope. The
  // return type of `f` must therefore be constructible from Error, as Status and Result are.
  try {
    return f();
  } catch (...) {
    Error e = ErrorFromCurrentException().WithStack();
    log::WithContext(ctx.WithStack(e)).Errorf("{}", e.message());
    return e;
  }
}

void LogSendError(const Context& ctx, const Status& st, std::string_view text) {
  // A reply that could not be sent is logged and dropped, with no second attempt.
  if (st.ok()) return;
  log::WithContext(log::NewErrorContext(ctx, st.error())).Errorf("{}", text);
}

// Text for the log only: ids "a" and "b" give "[a b]", an empty list gives "[]".
std::string IdList(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::string out = "[";
  for (int i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i];
  }
  out += ']';
  return out;
}

}  // namespace

// -------------------------------------------------------------- the keepers

void Client::Impl::startSteam(const Context& ctx) {
  // `prefix` names the task and opens its log lines, `module` is the log field of the stream's
  // context, and `op` serves one stream until it ends.
  struct Keeper {
    const char* prefix;
    const char* module;
    Status (Client::Impl::*op)(const Context&);
  };
  static const Keeper kKeepers[] = {
      {"schema", "Schema", &Client::Impl::SchemaStream},
      {"start", "启动驱动", &Client::Impl::StartStream},
      {"执行指令", "执行指令", &Client::Impl::RunStream},
      {"写数据点", "写数据点", &Client::Impl::WriteTagStream},
      {"批量执行指令", "批量执行指令", &Client::Impl::BatchRunStream},
      {"调试", "调试", &Client::Impl::DebugStream},
      {"httpProxy", "Http代理", &Client::Impl::HttpProxyStream},
  };
  for (const auto& k : kKeepers) {
    Go(k.prefix, [this, ctx, k] {
      for (;;) {
        // Looked at only between two streams. A cancellation during `op` takes effect after `op`
        // has returned, which is why Stop also has to close the connection.
        if (ctx.Done()) {
          log::WithContext(ctx).Infof("{}: 通过上下文关闭stream检查", k.prefix);
          return;
        }
        // Cancelling the link run does not end an open stream; closing the
        // connection does.
        Context sctx = log::NewModuleContext(WithGroupIfSet(ctx.WithoutCancel()), k.module);
        log::WithContext(sctx).Infof("{}: 启动stream", k.prefix);
        Status st = (this->*k.op)(sctx);
        if (!st.ok()) {
          log::WithContext(log::NewErrorContext(sctx, st.error()))
              .Errorf("{}: stream创建错误", k.prefix);
        }
        // Spaces the attempts after every end, orderly or not. With a wait time of 5s a platform
        // that is down is tried about every five seconds; without the wait this would be a busy
        // loop.
        ctx.WaitFor(config::Cfg().DriverGrpc.WaitTime);
      }
    });
  }
}

// ---------------------------------------------------------------- schema

Status Client::Impl::SchemaStream(const Context& ctx) {
  using Rep = ::driver::SchemaResult;
  using Req = ::driver::SchemaRequest;
  // Handlers can outlast this function and its stream, so the lambdas carry `self` to keep the
  // Impl, and with it `driver` and the pool, alive until the last one is done.
  auto self = shared_from_this();
  return Serve<Rep, Req>(
      *this, ctx, "schema", &Stub::SchemaStream,
      [this, self](const StreamPtr<Rep, Req>& s, Req req) {
        Dispatch(*this, s, [this, self, s, req = std::move(req)] {
          auto h = NewHandlerCtx([](const Context& c) { return Module(c, "Schema"); });
          log::WithContext(h.ctx).Debugf("schema: 接收到查询请求");
          auto r =
              Guarded(h.ctx, [&]() -> Result<std::string> { return driver->Schema(h.ctx, app); });
          Rep out;
          // Replies leave in the order the handlers finish, not the order of the requests; the
          // echoed request value ties each one to its question.
          out.set_request(req.request());
          if (r.ok()) {
            std::string env;
            json::Writer w(env);
            // The schema is written as a JSON string, not as nested JSON: the text {"a":1} is sent
            // as "result":"{\"a\":1}". That is why the Envelope for JSON values is not used here.
            w.BeginObject().Key("code").Int(200).Key("error").String("").Key("result").String(
                r.value());
            w.EndObject();
            out.set_message(std::move(env));
          } else {
            out.set_message(Envelope(400, r.error().message(), nullptr));
          }
          LogSendError(h.ctx, s->Send(out), "schema: 配置返回到驱动管理错误");
        });
      });
}

// ----------------------------------------------------------------- start

Status Client::Impl::StartStream(const Context& ctx) {
  using Rep = ::driver::StartResult;
  using Req = ::driver::StartRequest;
  auto self = shared_from_this();
  return Serve<Rep, Req>(
      *this, ctx, "start", &Stub::StartStream, [this, self](const StreamPtr<Rep, Req>& s, Req req) {
        // This context has no timeout; it serves only the part that runs in the receive loop.
        Context lctx = WithGroupIfSet(Module(Context(), "启动驱动"));
        log::WithContext(lctx).Debugf("start: 接收到开始请求");
        // Applied in the receive loop rather than in the handler, so configurations take effect in
        // the order they arrive and the index is already refilled when driver->Start runs.
        auto applied = ApplyStartConfig(lctx, req.config(), *index);
        if (!applied.ok()) {
          // Answered from the receive loop; nothing else changes.
          Rep out;
          out.set_request(req.request());
          out.set_message(Envelope(400, applied.error().message(), nullptr));
          LogSendError(lctx, s->Send(out), "start: 解析配置的错误返回到驱动管理错误");
          return;
        }
        Dispatch(*this, s, [this, self, s, req = std::move(req)] {
          // Built after the configuration was applied, so a new groupId is already in the settings
          // and reaches this context through WithGroupIfSet; the context returned in `applied` is
          // not needed.
          auto h = NewHandlerCtx([](const Context& c) { return Module(c, "启动驱动"); });
          Status st =
              Guarded(h.ctx, [&]() -> Status { return driver->Start(h.ctx, app, req.config()); });
          Rep out;
          out.set_request(req.request());
          out.set_message(Envelope(st));
          LogSendError(h.ctx, s->Send(out), "start: 启动驱动结果返回到驱动管理错误");
        });
      });
}

// ------------------------------------------------------ run and write tag

namespace {
// The common body of run and write tag, which share their message types and differ in the log
// texts and in `op`, the Driver member to call.
template <class Op>
void HandleCommand(Client::Impl& impl,
                   const StreamPtr<::driver::RunResult, ::driver::RunRequest>& s,
                   const ::driver::RunRequest& req, const char* module, const char* prefix,
                   const char* sendErr, Op op) {
  // Capturing by reference is fine here, because NewHandlerCtx calls the function before it
  // returns and does not keep it.
  auto h = NewHandlerCtx(
      [&](const Context& c) { return log::NewTDMContext(c, req.tableid(), req.id(), module); });
  log::WithContext(h.ctx).Debugf("{}: 设备表={},设备={},指令={}", prefix, req.tableid(), req.id(),
                                 req.command());
  // Filled by position: table, device, serial number, command. All but the order are plain texts,
  // so a changed field order in Command would still compile.
  Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
  auto r = Guarded(h.ctx, [&]() -> Result<nlohmann::json> {
    return ((*impl.driver).*op)(h.ctx, impl.app, cmd);
  });
  ::driver::RunResult out;
  out.set_request(req.request());
  out.set_message(Envelope(r));
  LogSendError(h.ctx, s->Send(out), sendErr);
}
}  // namespace

Status Client::Impl::RunStream(const Context& ctx) {
  using Rep = ::driver::RunResult;
  using Req = ::driver::RunRequest;
  auto self = shared_from_this();
  return Serve<Rep, Req>(*this, ctx, "执行指令", &Stub::RunStream,
                         [this, self](const StreamPtr<Rep, Req>& s, Req req) {
                           Dispatch(*this, s, [this, self, s, req = std::move(req)] {
                             HandleCommand(*this, s, req, "执行指令", "执行指令",
                                           "执行指令: 执行指令结果返回到驱动管理错误",
                                           &Driver::Run);
                           });
                         });
}

Status Client::Impl::WriteTagStream(const Context& ctx) {
  using Rep = ::driver::RunResult;
  using Req = ::driver::RunRequest;
  auto self = shared_from_this();
  // The stream and the Driver member must be changed together: run and write tag have the same
  // types, so the compiler would accept a mixed-up pair.
  return Serve<Rep, Req>(*this, ctx, "写数据点", &Stub::WriteTagStream,
                         [this, self](const StreamPtr<Rep, Req>& s, Req req) {
                           Dispatch(*this, s, [this, self, s, req = std::move(req)] {
                             HandleCommand(*this, s, req, "写数据点", "写数据点",
                                           "写数据点: 写数据点执行结果返回到驱动管理错误",
                                           &Driver::WriteTag);
                           });
                         });
}

// ------------------------------------------------------------- batch run

Status Client::Impl::BatchRunStream(const Context& ctx) {
  using Rep = ::driver::BatchRunResult;
  using Req = ::driver::BatchRunRequest;
  auto self = shared_from_this();
  return Serve<Rep, Req>(
      *this, ctx, "批量执行指令", &Stub::BatchRunStream,
      [this, self](const StreamPtr<Rep, Req>& s, Req req) {
        Dispatch(*this, s, [this, self, s, req = std::move(req)] {
          auto h = NewHandlerCtx([&](const Context& c) {
            return log::NewTableContext(Module(c, "批量执行指令"), req.tableid());
          });
          log::WithContext(h.ctx).Debugf("批量执行指令: 设备表={},设备={},指令={}", req.tableid(),
                                         IdList(req.id()), req.command());
          // Copies the ids into the command in the order received. An empty list is passed on as
          // it is.
          BatchCommand cmd{
              req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
          auto r = Guarded(
              h.ctx, [&]() -> Result<nlohmann::json> { return driver->BatchRun(h.ctx, app, cmd); });
          Rep out;
          out.set_request(req.request());
          // One envelope answers the whole batch; results for single devices can only appear
          // inside the driver's value.
          out.set_message(Envelope(r));
          LogSendError(h.ctx, s->Send(out), "批量执行指令: 批量执行指令结果返回到驱动管理错误");
        });
      });
}

// ----------------------------------------------------------------- debug

Status Client::Impl::DebugStream(const Context& ctx) {
  using Rep = ::driver::Debug;
  using Req = ::driver::Debug;
  auto self = shared_from_this();
  return Serve<Rep, Req>(
      *this, ctx, "调试", &Stub::DebugStream, [this, self](const StreamPtr<Rep, Req>& s, Req req) {
        Dispatch(*this, s, [this, self, s, req = std::move(req)] {
          auto h = NewHandlerCtx([](const Context& c) { return Module(c, "调试"); });
          log::WithContext(h.ctx).Debugf("调试: 请求数据={}", req.data());
          auto r = Guarded(h.ctx, [&]() -> Result<nlohmann::json> {
            return driver->Debug(h.ctx, app, req.data());
          });
          Rep out;
          out.set_request(req.request());
          // Request and reply are the same message type here, and the envelope travels in `data`,
          // not in a `message` field as on the streams above.
          out.set_data(Envelope(r));
          LogSendError(h.ctx, s->Send(out), "调试: 调试结果返回到驱动管理错误");
        });
      });
}

// ------------------------------------------------------------ HTTP proxy

Status Client::Impl::HttpProxyStream(const Context& ctx) {
  using Rep = ::driver::HttpProxyResult;
  using Req = ::driver::HttpProxyRequest;
  auto self = shared_from_this();
  return Serve<Rep, Req>(
      *this, ctx, "httpProxy", &Stub::HttpProxyStream,
      [this, self](const StreamPtr<Rep, Req>& s, Req req) {
        Dispatch(*this, s, [this, self, s, req = std::move(req)] {
          auto h = NewHandlerCtx([](const Context& c) { return Module(c, "Http代理"); });
          log::WithContext(h.ctx).Debugf("httpProxy: type={},header={},请求数据={}", req.type(),
                                         req.headers(), req.data());
          Result<nlohmann::json> r = nlohmann::json();
          HeaderMap headers;
          Status hs;
          // Empty text is not valid JSON, so it is not parsed: the driver then gets an empty
          // header map and the request goes on.
          if (!req.headers().empty()) {
            auto j = json::Parse(req.headers());
            hs = j.ok() ? json::Decode(j.value(), "Header", headers) : Status(j.error());
          }
          // Headers that cannot be read stop the request before the driver sees it; the platform
          // gets a 400 envelope with the reason.
          if (!hs.ok()) {
            r = Error(fmt::format("httpProxy流错误:{}", hs.error().message()));
          } else {
            r = Guarded(h.ctx, [&]() -> Result<nlohmann::json> {
              return driver->HttpProxy(h.ctx, app, req.type(), headers, req.data());
            });
          }
          Rep out;
          out.set_request(req.request());
          out.set_data(Envelope(r));
          LogSendError(h.ctx, s->Send(out), "httpProxy: 请求结果返回到驱动管理错误");
        });
      });
}

}  // namespace hj::platform
