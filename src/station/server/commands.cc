// Platform commands of the station driver: Run and BatchRun (with
// station.commands) and the diagnostic endpoint's commands, all through the
// station sessions.
#include <condition_variable>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "runtime/log/logger.h"
#include "station/model/strings.h"
#include "station/server/driver.h"

namespace hj::station {

namespace {

// The device of a platform request in the running configuration.
const RegisteredDevice* FindRequestDevice(const std::shared_ptr<TcpServer>& server,
                                          std::string_view table, std::string_view id) {
  // With no server started, the answer is null just as for an unknown id, so the callers report
  // both cases as a missing device.
  if (!server) return nullptr;
  std::shared_ptr<DeviceMgr> mgr = server->Devices();
  return mgr ? mgr->FindDevice(table, id) : nullptr;
}

// A configured parameter as CP text: texts as they are, numbers as JSON
// writes them.
Result<std::string> ParamText(const std::string& key, const nlohmann::json& v) {
  // get returns the bare characters, where dump would wrap them in quotes. So "abc" becomes abc
  // and the number 12.5 becomes 12.5, while a bool, null, array or object fails with an error
  // naming the key.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return Error(fmt::format("指令格式错误: 设备指令参数 {} 的值必须是文本或数字", key));
}

}  // namespace

// Turns a parsed command body into the request for one station. A body with its own CN is used as
// it stands and needs no device. Otherwise body.command names one of the device's configured
// commands, which supplies the CN and the default parameters. A null device is therefore an error
// in the second form alone.
Result<CommandRequest> TcpServerDriver::BuildRequest(const RegisteredDevice* device,
                                                     std::string_view mn,
                                                     const CommandBody& body) const {
  CommandRequest req;
  req.mn = std::string(mn);
  if (!body.cn.empty()) {
    req.cn = body.cn;
    req.cp = body.cp;
    return req;
  }
  if (!device)
    return Error(fmt::format("设备指令 {} 需要设备: MN={} 没有配置设备", body.command, mn));
  // found points into device->Commands, so the device record must outlive its use here. When an id
  // is configured twice, the first entry wins.
  const station::Command* found = nullptr;
  for (const station::Command& c : device->Commands)
    if (c.Id == body.command) {
      found = &c;
      break;
    }
  if (!found) return Error(fmt::format("设备 {} 没有指令 {}", device->Id, body.command));
  // The CN is taken from the first op, and later ops are not looked at. A command without ops
  // yields an empty text, which goes through the same check as a malformed CN.
  const std::string cn =
      found->Ops.empty() ? std::string() : std::string(TrimSpace(found->Ops.front().Value));
  if (!ValidCn(cn))
    return Error(
        fmt::format("设备 {} 的指令 {} 的第一个 op 不是4位 CN: {}", device->Id, body.command, cn));
  req.cn = cn;
  // The configured parameters go in first, as defaults. One value that is neither text nor number
  // fails the whole request, even if the caller would have replaced it.
  for (const auto& [k, v] : found->Params) {
    HJ_ASSIGN_OR_RETURN(std::string text, ParamText(k, v));
    req.cp.emplace_back(k, std::move(text));
  }
  // The request's parameters replace or add members.
  for (const auto& [k, v] : body.cp) {
    // A replaced member keeps its position and a new one goes to the end. Configured A=1, B=2 with
    // requested B=3, C=4 gives A=1, B=3, C=4. A key repeated in the request ends with its last
    // value, since the second occurrence finds the member added by the first.
    bool replaced = false;
    for (auto& m : req.cp)
      if (m.first == k) {
        m.second = v;
        replaced = true;
        break;
      }
    if (!replaced) req.cp.emplace_back(k, v);
  }
  return req;
}

// Blocks until the session has a result and returns it as JSON text. Failures are logged here, so
// callers pass them on without logging again. The device id serves the log line alone and may be
// empty.
Result<std::string> TcpServerDriver::RunRequest(const Context& ctx, const CommandRequest& req,
                                                std::string_view device) {
  auto l = log::WithContext(ctx);
  l.Infof("下发指令: MN={}, CN={}, 设备={}", req.mn, req.cn, device);
  auto r = options_.sessions->Run(ctx, req);
  if (!r.ok()) {
    l.Warnf("下发指令失败: {}", r.error().message());
    return r.error();
  }
  l.Infof("指令完成: MN={}, CN={}, QN={}, 数据 {} 帧, 数据点 {} 个", r->mn, r->cn, r->qn,
          r->data.size(), r->points);
  return CommandResultJson(*r);
}

Result<nlohmann::json> TcpServerDriver::Run(const Context& ctx0, App& app, const hj::Command& cmd) {
  // The application is stored before the refusal check, so even a refused command can be the one
  // that sets it.
  StoreApp(app);
  if (!options_.sessions->Commands().enabled) return Refuse(ctx0, kRefuseRun);
  const Context ctx = WithGroup(ctx0);
  auto body = ParseCommandBody(cmd.Cmd);
  if (!body.ok()) {
    log::WithContext(ctx).Warnf("{}", body.error().message());
    return body.error();
  }
  // The lookup needs both the table and the id, so an id that exists in another table counts as
  // missing.
  const RegisteredDevice* device = FindRequestDevice(CurrentServer(), cmd.Table, cmd.Id);
  if (!device) {
    Error err(fmt::format("设备不存在: 设备表={}, 设备={}", cmd.Table, cmd.Id));
    log::WithContext(ctx).Warnf("{}", err.message());
    return err;
  }
  auto req = BuildRequest(device, device->CustomId, *body);
  if (!req.ok()) {
    log::WithContext(ctx).Warnf("{}", req.error().message());
    return req.error();
  }
  HJ_ASSIGN_OR_RETURN(std::string result, RunRequest(ctx, *req, device->Id));
  return json::RawJson(result);
}

// Every device's command runs at once (each station has its own queue); the
// result lists one outcome per device in the order of the request:
// [{"id":…,"code":200,"error":"","result":{…}},…].
Result<nlohmann::json> TcpServerDriver::BatchRun(const Context& ctx0, App& app,
                                                 const BatchCommand& cmd) {
  StoreApp(app);
  if (!options_.sessions->Commands().enabled) return Refuse(ctx0, kRefuseBatchRun);
  const Context ctx = WithGroup(ctx0);
  // The body is parsed once for the whole batch, so a malformed command fails the call. Later
  // failures concern one device and end up in that device's outcome.
  auto body = ParseCommandBody(cmd.Cmd);
  if (!body.ok()) {
    log::WithContext(ctx).Warnf("{}", body.error().message());
    return body.error();
  }
  // One server is taken for the whole batch, so a restart in the meantime does not make later ids
  // look in another server.
  const std::shared_ptr<TcpServer> server = CurrentServer();
  struct Outcome {
    bool done = false;
    Result<std::string> r = Error("");
  };
  // One slot per requested id, never resized. Completions write by index in whatever order they
  // arrive, and the result still follows the request.
  std::vector<Outcome> out(cmd.Ids.size());
  std::mutex mu;
  std::condition_variable cv;
  // Counts the slots still open. An empty id list starts at 0, so the wait below passes at once
  // and the result is [].
  std::size_t left = cmd.Ids.size();
  // Must run exactly once per index: a missing call would leave the wait hanging, and an extra one
  // would wrap the unsigned counter. Notifying while mu is held keeps cv alive for the call,
  // because the waiter cannot leave the wait and destroy it before the lock is released.
  auto finish = [&](std::size_t i, Result<std::string> r) {
    std::lock_guard l(mu);
    out[i].r = std::move(r);
    out[i].done = true;
    if (--left == 0) cv.notify_all();
  };
  log::WithContext(ctx).Infof("批量下发指令: 设备表={}, 设备 {} 个", cmd.Table, cmd.Ids.size());
  for (std::size_t i = 0; i < cmd.Ids.size(); ++i) {
    const RegisteredDevice* device = FindRequestDevice(server, cmd.Table, cmd.Ids[i]);
    if (!device) {
      // A device that fails before submission is finished here as well, otherwise left would never
      // reach 0.
      finish(i, Error(fmt::format("设备不存在: 设备表={}, 设备={}", cmd.Table, cmd.Ids[i])));
      continue;
    }
    auto req = BuildRequest(device, device->CustomId, *body);
    if (!req.ok()) {
      finish(i, req.error());
      continue;
    }
    // The callback refers to locals of this function, which is why the function may not return
    // before the wait below. The index is captured by value because the loop goes on changing it.
    // mu is not held here, so a callback that runs at once can still take it.
    options_.sessions->Submit(ctx, std::move(*req), [&, i](Result<CommandResult> r) {
      if (r.ok())
        finish(i, CommandResultJson(*r));
      else
        finish(i, r.error());
    });
  }
  {
    // Every command ends (answer, timeouts, the context's deadline or
    // cancellation), so this wait ends.
    std::unique_lock l(mu);
    // The predicate covers completions that came before the wait began. Once it holds, no callback
    // writes to out any more, and the slots are read below without the lock.
    cv.wait(l, [&] { return left == 0; });
  }
  std::string text;
  json::Writer w(text);
  w.BeginArray();
  std::size_t failed = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A failed device d2 gives {"id":"d2","code":400,"error":"…","result":null}. The batch itself
    // still succeeds, even when no device did.
    w.BeginObject().Key("id").String(cmd.Ids[i]);
    if (out[i].r.ok()) {
      w.Key("code").Int(200).Key("error").String("").Key("result").Raw(*out[i].r);
    } else {
      ++failed;
      w.Key("code").Int(400).Key("error").String(out[i].r.error().message()).Key("result").Null();
    }
    w.EndObject();
  }
  w.EndArray();
  log::WithContext(ctx).Infof("批量下发指令完成: 设备表={}, 成功 {} 个, 失败 {} 个", cmd.Table,
                              out.size() - failed, failed);
  return json::RawJson(text);
}

Result<std::string> TcpServerDriver::RunOnStation(const Context& ctx, std::string_view mn0,
                                                  std::string_view command) {
  // GetDevice compares the MN exactly, so surrounding blanks have to go first.
  const std::string_view mn = TrimSpace(mn0);
  if (!options_.sessions->Commands().enabled) return Error(std::string(kRefuseRun));
  HJ_ASSIGN_OR_RETURN(CommandBody body, ParseCommandBody(command));
  const std::shared_ptr<TcpServer> server = CurrentServer();
  // The local mgr keeps the record behind device alive until the command has ended. A missing
  // server or device is not an error yet: a body with its own CN can still be sent, and
  // BuildRequest rejects the configured form.
  std::shared_ptr<DeviceMgr> mgr = server ? server->Devices() : nullptr;
  const RegisteredDevice* device = mgr ? mgr->GetDevice(mn) : nullptr;
  HJ_ASSIGN_OR_RETURN(CommandRequest req, BuildRequest(device, mn, body));
  return RunRequest(WithGroup(ctx), req, device ? device->Id : std::string());
}

}  // namespace hj::station
