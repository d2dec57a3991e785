// The driver's unary requests to the platform: events, command run logs,
// table record updates and look-ups.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "runtime/config/config.h"
#include "runtime/platform/client_impl.h"
#include "runtime/platform/grpc_util.h"

namespace hj::platform {

namespace {

using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const ::driver::Request&,
                                      ::driver::Response*);
using FindMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const ::driver::TableDataRequest&,
                                          ::driver::Response*);

// One unary call through the connection current when it starts, under the
// caller's context: its deadline bounds the call and cancelling it cancels
// the call in flight. A transport error comes back unchanged; a refusal
// (status false) as an error with the platform's info text.
template <class Req, class M>
Result<::driver::Response> Call(const Client::Impl& impl, const Context& ctx, M method,
                                const Req& req) {
  // The snapshot holds this connection for the whole call: if connDriver replaces the current one
  // meanwhile, Enter, Leave and the error check below still act on the same object.
  auto c = impl.Current();
  if (!c) {
    return StatusError(grpc::StatusCode::UNAVAILABLE,
                       "grpc: no connection to the driver-management service yet");
  }
  // A caller's context that has already ended is not sent at all.
  if (auto err = ctx.Err(); !err.ok()) {
    // The two ways a context ends are told apart by the text of its error; whatever is not
    // "context canceled" counts as a passed deadline.
    bool cancelled = err.error().message() == "context canceled";
    return StatusError(
        cancelled ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED,
        err.error().message());
  }
  grpc::ClientContext cc;
  ApplyDeadline(ctx, cc);
  // Declared after `cc`: withdrawn (and done running) before `cc` goes.
  CancelHook onCancel = ctx.OnCancel([&cc] { cc.TryCancel(); });
  // A refused call needs no Leave. Once admitted, the code has no return before Leave, so the
  // connection does not keep a pointer to `cc` after this function's stack is gone.
  auto stub = c->Enter(&cc);
  if (!stub.ok()) return stub.error();
  ::driver::Response resp;
  grpc::Status s = ((*stub.value()).*method)(&cc, req, &resp);
  onCancel.Stop();
  c->Leave(&cc);
  if (!s.ok()) {
    // CANCELLED can come from the caller, from closing the connection or from the platform. It is
    // put down to the caller only when the connection is still open and `ctx` has ended; CallError
    // words the other cases, and a closed connection wins when both apply.
    if (s.error_code() == grpc::StatusCode::CANCELLED && !c->Closed() && ctx.Done())
      return StatusError(grpc::StatusCode::CANCELLED, "context canceled");
    return CallError(s, *c);
  }
  if (!resp.status()) return Error(resp.info());
  return resp;
}

// Shared by the three calls that carry their content as JSON text in `data`. The project is read
// from the settings for each call.
Result<::driver::Response> CallRequest(const Client::Impl& impl, const Context& ctx, Method m,
                                       std::string data) {
  ::driver::Request req;
  req.set_project(config::Cfg().Project);
  req.set_data(std::move(data));
  return Call(impl, ctx, m, req);
}

}  // namespace

Status Client::WriteEvent(const Context& ctx, const Event& e) {
  // The identifying fields are checked before anything is built, so an incomplete event costs no
  // call and fails even without a connection.
  if (e.Table.empty() || e.ID.empty() || e.EventID.empty()) {
    return Error("表、设备或事件ID为空");
  }
  std::string data;
  json::Writer w(data);
  w.BeginObject()
      .Key("table")
      .String(e.Table)
      .Key("id")
      .String(e.ID)
      .Key("eventId")
      .String(e.EventID)
      .Key("time")
      .Int(e.UnixTime)
      .Key("data")
      .Value(e.Data)
      .EndObject();
  // The chain above does not report a value that cannot be written; the error waits in the writer.
  // It has to be checked before `data` goes out, or incomplete JSON would be sent.
  if (w.error()) return *w.error();
  return CallRequest(*impl_, ctx, &Stub::Event, std::move(data)).status();
}

Status Client::RunLog(const Context& ctx, const hj::Log& l) {
  // Only the serial number is required; an empty status or description is sent as an empty string.
  if (l.SerialNo.empty()) return Error("流水号为空");
  std::string data;
  json::Writer w(data);
  w.BeginObject()
      .Key("serialNo")
      .String(l.SerialNo)
      .Key("status")
      .String(l.Status)
      .Key("time")
      .Int(l.UnixTime)
      .Key("desc")
      .String(l.Desc)
      .EndObject();
  return CallRequest(*impl_, ctx, &Stub::CommandLog, std::move(data)).status();
}

Status Client::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                               const std::map<std::string, nlohmann::json>& fields) {
  // The decoded result is thrown away, yet this overload still fails when the platform's result
  // cannot be read.
  std::map<std::string, nlohmann::json> out;
  return UpdateTableData(ctx, table, id, fields, out);
}

Status Client::UpdateTableData(const Context& ctx, const std::string& table, const std::string& id,
                               const std::map<std::string, nlohmann::json>& fields,
                               std::map<std::string, nlohmann::json>& out) {
  if (table.empty() || id.empty()) return Error("表或记录id为空");
  std::string data;
  json::Writer w(data);
  w.BeginObject().Key("table").String(table).Key("id").String(id).Key("data").BeginObject();
  for (const auto& [k, v] : fields) w.Key(k).Value(v);  // std::map: keys ascending
  w.EndObject().EndObject();
  if (w.error()) return *w.error();
  auto r = CallRequest(*impl_, ctx, &Stub::UpdateTableData, std::move(data));
  if (!r.ok()) return r.error();
  // The platform accepted the update; its result still has to be readable.
  auto j = json::Parse(r.value().result());
  if (!j.ok()) return j.error();
  const json::Value& v = j.value();
  // A null result counts as success and leaves `out` as it was.
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, "result", "map[string]interface {}");
  // Merges into `out`: entries under other keys stay, and equal keys are decoded over. out[key]
  // creates the entry before decoding, so after an error `out` may hold part of the result.
  for (const auto& [key, val] : v.get_ref<const json::Value::object_t&>())
    HJ_RETURN_IF_ERROR(json::Decode(val, "result", out[key]));
  return OkStatus();
}

Status Client::FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                          nlohmann::json& out) {
  if (id.empty()) return Error("设备ID为空");
  const auto& cfg = config::Cfg();
  ::driver::TableDataRequest req;
  // This request type has fields of its own for project, service and driver, so it is filled here
  // and passed to Call directly instead of through CallRequest.
  req.set_projectid(cfg.Project);
  req.set_service(cfg.ServiceID);
  req.set_driverid(cfg.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  auto r = Call(*impl_, ctx, static_cast<FindMethod>(&Stub::FindTableData), req);
  if (!r.ok()) return r.error();
  auto j = json::Parse(r.value().result());
  // The prefix marks an answer that arrived but could not be read; transport errors and refusals
  // were returned unchanged just above.
  if (!j.ok()) return Error(fmt::format("解析请求结果错误: {}", j.error().message()));
  auto plain = json::ToPlain(j.value(), "result");
  if (!plain.ok()) return Error(fmt::format("解析请求结果错误: {}", plain.error().message()));
  // Assigned only after parsing and conversion have both succeeded, so a failed look-up leaves the
  // caller's `out` untouched.
  out = std::move(plain).value();
  return OkStatus();
}

}  // namespace hj::platform
