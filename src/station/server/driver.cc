/*
 * Runs the life cycle of the station server: Start decodes a configuration, replaces the running
 * server with one built from it, and Stop takes it down. mu_ is held throughout both, so they
 * exclude each other and CurrentServer waits for them. The group id has a separate mutex because
 * logging needs it while mu_ is held. Sessions and refill state live in the options and carry over
 * from one server to the next. Operations the driver does not offer go through one shared refusal.
 */
#include "station/server/driver.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "station/model/driver_instance.h"
#include "station/model/merge_config.h"
#include "station/model/schema.h"
#include "station/model/strings.h"
#include "station/server/errors.h"
#include "station/server/format.h"
#include "station/server/io_runtime.h"

namespace hj::station {

namespace {

// Per MN, the history CNs (2031, 2051, 2061) its devices' tags read.
std::map<std::string, std::set<std::int64_t>> RefillCns(
    const std::vector<RegisteredDevice>& devices) {
  std::map<std::string, std::set<std::int64_t>> out;
  for (const RegisteredDevice& d : devices) {
    const std::string mn(TrimSpace(d.CustomId));
    // Devices sharing an MN add to the same set, so the result is the union of their CNs. An MN
    // with no matching CN gets no entry.
    if (mn.empty() || !d.Tags) continue;
    for (const TagList::Match& m : d.Tags->matches) {
      std::string_view cn = m.cn;
      // up2061 and 2061 both count as 2061. The whole rest must be digits: for 2061x the parse
      // stops at the x, so end differs and the tag is skipped.
      if (cn.starts_with("up")) cn.remove_prefix(2);
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(cn.data(), cn.data() + cn.size(), n);
      if (ec == std::errc() && end == cn.data() + cn.size() && IsRefillCn(n)) out[mn].insert(n);
    }
  }
  return out;
}

}  // namespace

TcpServerDriver::TcpServerDriver(StationOptions options) : options_(std::move(options)) {
  // Sessions handed in by the creator are kept. New ones take over the dedup setting of the
  // options.
  if (!options_.sessions) {
    SessionRegistry::Options so;
    so.dedup = options_.dedup;
    options_.sessions = std::make_shared<SessionRegistry>(so, IoContext().get_executor());
  }
}

TcpServerDriver::~TcpServerDriver() {
  std::lock_guard l(mu_);
  if (server) server->stop();
}

void TcpServerDriver::StoreApp(App& app) {
  // The exchange succeeds only while app_ is null, so with two concurrent first calls one wins and
  // the other leaves the value alone.
  App* none = nullptr;
  app_.compare_exchange_strong(none, &app);
}

std::string TcpServerDriver::GroupId() const {
  // Start and StopLocked log through WithGroup while holding mu_. Guarding the id with mu_ would
  // make them lock it twice and hang.
  std::lock_guard l(groupMu_);
  return groupId_;
}

Context TcpServerDriver::WithGroup(const Context& ctx) const {
  // Before the first decoded configuration the id is empty and the context passes through
  // unchanged.
  std::string g = GroupId();
  return g.empty() ? ctx : log::NewGroupContext(ctx, std::move(g));
}

std::shared_ptr<TcpServer> TcpServerDriver::CurrentServer() {
  // The returned pointer keeps the server object alive for the caller even if Stop drops it right
  // afterwards.
  std::lock_guard l(mu_);
  return server;
}

Result<nlohmann::json> TcpServerDriver::Refuse(const Context& ctx, std::string_view text) const {
  log::WithContext(WithGroup(ctx)).Write(log::Level::Warn, text);
  return Error(std::string(text));
}

Result<nlohmann::json> TcpServerDriver::Debug(const Context& ctx, App&, std::string_view) {
  return Refuse(ctx, kRefuseDebug);
}

Result<nlohmann::json> TcpServerDriver::HttpProxy(const Context& ctx, App&, const std::string&,
                                                  const HeaderMap&, std::string_view) {
  return Refuse(ctx, kRefuseHttpProxy);
}

Result<nlohmann::json> TcpServerDriver::WriteTag(const Context& ctx, App&, const hj::Command&) {
  return Refuse(ctx, kRefuseWriteTag);
}

Result<std::string> TcpServerDriver::Schema(const Context&, App&) {
  return std::string(station::Schema);
}

// The caller must hold mu_. Without a server it returns at once, so repeated stops do nothing.
void TcpServerDriver::StopLocked(const Context& ctx) {
  if (!server) return;
  auto l = log::WithContext(WithGroup(ctx));
  l.Infof("停止驱动...");
  TcpServer::StopResult r = server->stop();
  l.Infof("停止驱动完成, 停止时处理报文 {} 条, 丢弃未完整报文 {} 条, 强制关闭连接 {} 个",
          r.framesProcessed, r.framesDropped, r.connectionsCut);
  server.reset();
  running_.reset();
  // The last DataTimes now include every frame the server published.
  if (options_.refill) options_.refill->Flush();
}

Status TcpServerDriver::Stop(const Context& ctx, App&) {
  std::lock_guard l(mu_);
  StopLocked(ctx);
  return OkStatus();
}

Status TcpServerDriver::Start(const Context& ctx0, App& app, std::string_view config) {
  StoreApp(app);
  log::WithContext(ctx0).Infof("启动驱动, 驱动配置, {}", config);
  std::lock_guard lock(mu_);

  // Decoded before anything is stopped, because the result decides whether the running server may
  // stay. A server that no longer listens reports port 0 and is rebuilt even when the
  // configuration is the same.
  auto decoded = DecodeDriverInstance(config);
  // The platform sends its start configuration again after every renewal of
  // the link. When it decodes to the configuration that is running, the
  // server, its station connections and the registry stay as they are:
  // replacing them would drop every station and the frames in flight.
  if (decoded.ok() && server && running_ && *running_ == decoded.value() &&
      server->ListeningPort() != 0) {
    log::WithContext(WithGroup(ctx0))
        .Infof("启动驱动: 配置未变化, 保持运行中的服务, listening on :{}", port);
    return OkStatus();
  }
  // Comes before the new group id is set, so the stop is logged under the old group. It also
  // precedes the decode error below: an unreadable configuration still ends the running server.
  StopLocked(ctx0);
  if (!decoded.ok()) {
    LogDetailError(ctx0, decoded.error(),
                   fmt::format("启动驱动: 解析配置失败, config = {}", config));
    return Error::Wrap("解析配置失败, %w", decoded.error());
  }
  DriverInstance& inst = decoded.value();
  {
    std::lock_guard g(groupMu_);
    groupId_ = inst.GroupId;
  }
  const Context ctx = log::NewGroupContext(ctx0, inst.GroupId);
  port = inst.Config.Settings.Port == 0 ? DefaultPort : inst.Config.Settings.Port;

  // A configuration without tables counts as a successful start, but no server exists afterwards.
  if (inst.Tables.empty()) {
    log::WithContext(ctx).Errorf("启动驱动: 无设备表信息");
    return OkStatus();
  }
  // Each table's defaults are merged into its devices; devices without tags
  // of their own share the table's tag list instead of holding a copy.
  std::vector<RegisteredDevice> devices;
  for (const Table& t : inst.Tables) {
    if (t.Devices.empty()) {
      // An empty table is merely logged. If no table has devices, the server still starts, with an
      // empty registry.
      log::WithContext(ctx).Warnf("启动驱动: 设备表={}没有添加资产", t.Id);
      continue;
    }
    for (RegisteredDevice& d : RegisteredDevice::FromTable(t)) devices.push_back(std::move(d));
  }
  // The MNs and the refill CNs are read from devices here, before the registry takes the vector
  // over by move.
  std::vector<std::string> mns;
  mns.reserve(devices.size());
  for (const RegisteredDevice& d : devices) mns.emplace_back(TrimSpace(d.CustomId));
  options_.sessions->SetConfigured(mns);
  if (options_.refill) options_.refill->SetStations(RefillCns(devices));
  auto registry = DeviceMgr::NewDeviceMgr(ctx, std::move(devices));

  // Uses the stored application, which is the first one the driver was given and not necessarily
  // the app of this call.
  auto created = TcpServer::newTcpServer(ctx, registry, app_.load(), options_);
  if (!created.ok()) {
    LogDetailError(ctx, created.error(), "启动驱动: 创建服务失败");
    return Error::Wrap("启动驱动: 创建服务失败, %w", created.error());
  }
  // Stored before it listens. If start fails below, running_ stays empty, so the next Start does
  // not take the unchanged path but stops this server and builds another.
  server = std::move(created).value();
  const std::int64_t bufferSize =
      inst.Config.Settings.BufferSize <= 0 ? DefaultBufferSize : inst.Config.Settings.BufferSize;
  auto st = server->start(port, bufferSize);
  if (!st.ok()) {
    LogDetailError(ctx, st.error(), "启动TCP服务端失败");
    return Error::Wrap("启动驱动: 启动服务失败, %w", st.error());
  }
  // Success is announced only once the port is open.
  log::WithContext(ctx).Infof("已启动, listening on :{}", port);
  // inst refers into decoded and must not be used after this move.
  running_ = std::move(decoded).value();
  return OkStatus();
}

}  // namespace hj::station
