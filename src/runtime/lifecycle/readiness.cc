/*
 * Wraps a driver so that the systemd state follows its life: calls are forwarded, and Start and
 * Stop also keep a process-wide listening flag. Readiness needs that flag and the broker gauge
 * together, so MaybeNotifyReady may be called from either side, in either order, after the caller
 * has recorded its own condition. A successful Start also extracts the station names from the raw
 * start configuration for the diagnostic pages.
 */
#include "runtime/lifecycle/readiness.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/wall_clock.h"
#include "runtime/diag/diag_server.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::lifecycle {

namespace {

std::atomic<bool> gListening{false};
// Set once and not cleared by a Stop, so a later Start or a broker reconnect does not announce
// readiness again.
std::atomic<bool> gReadySent{false};

std::string_view TrimAscii(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  // For " A1 " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Null covers a missing object, a missing member and a member of another type alike. The result
// points into the parsed document and must not outlive it.
const std::string* StringMember(const json::Value* obj, std::string_view name) {
  if (!obj || !obj->is_object()) return nullptr;
  const json::Value* m = json::Member(*obj, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

class WatchedDriver : public Driver {
 public:
  explicit WatchedDriver(std::shared_ptr<Driver> d) : d_(std::move(d)) {}

  Result<nlohmann::json> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) override {
    return d_->BatchRun(ctx, app, cmd);
  }
  Result<nlohmann::json> Debug(const Context& ctx, App& app, std::string_view raw) override {
    return d_->Debug(ctx, app, raw);
  }
  Result<nlohmann::json> HttpProxy(const Context& ctx, App& app, const std::string& reqType,
                                   const HeaderMap& headers, std::string_view body) override {
    return d_->HttpProxy(ctx, app, reqType, headers, body);
  }
  Result<nlohmann::json> Run(const Context& ctx, App& app, const Command& cmd) override {
    return d_->Run(ctx, app, cmd);
  }
  Result<std::string> Schema(const Context& ctx, App& app) override { return d_->Schema(ctx, app); }
  Status Start(const Context& ctx, App& app, std::string_view startConfig) override {
    Status st = d_->Start(ctx, app, startConfig);
    // A failed Start clears the mark too. It must be stored before MaybeNotifyReady, which reads
    // it.
    gListening.store(st.ok());
    if (st.ok()) {
      diag::SetConfiguredStations(StartConfigMns(startConfig), UnixMillis());
      MaybeNotifyReady();
    }
    return st;
  }
  Status Stop(const Context& ctx, App& app) override {
    // Cleared before the driver stops, so a broker that reconnects during a slow stop cannot
    // trigger READY=1.
    gListening.store(false);
    return d_->Stop(ctx, app);
  }
  Result<nlohmann::json> WriteTag(const Context& ctx, App& app, const Command& cmd) override {
    return d_->WriteTag(ctx, app, cmd);
  }

 private:
  std::shared_ptr<Driver> d_;
};

}  // namespace

std::shared_ptr<Driver> WatchDriver(std::shared_ptr<Driver> driver) {
  return std::make_shared<WatchedDriver>(std::move(driver));
}

void MaybeNotifyReady() {
  if (!gListening.load() || metrics::M().brokerConnected.Get() != 1) return;
  // The exchange lets exactly one of two concurrent callers through to the send.
  if (gReadySent.exchange(true)) return;
  // The 0 keeps NOTIFY_SOCKET in the environment, which NotifyStopping still needs. Without that
  // variable sd_notify returns 0, so only a negative errno is logged.
  int rc = sd_notify(0, "READY=1\nSTATUS=broker connected, station server listening");
  if (rc < 0) log::Warnf("systemd通知失败: READY=1, errno={}", -rc);
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

std::vector<std::string> StartConfigMns(std::string_view raw) {
  std::vector<std::string> out;
  auto parsed = json::Parse(raw);
  if (!parsed.ok() || !parsed->is_object()) return out;
  const json::Value& j = parsed.value();
  const json::Value* tables = json::Member(j, "tables");
  if (!tables || !tables->is_array()) return out;
  for (const auto& t : *tables) {
    const json::Value* devices = t.is_object() ? json::Member(t, "devices") : nullptr;
    // A malformed table or device is skipped on its own; the remaining ones are still read.
    if (!devices || !devices->is_array()) continue;
    for (const auto& d : *devices) {
      if (!d.is_object()) continue;
      const json::Value* dev = json::Member(d, "device");
      const json::Value* settings =
          dev && dev->is_object() ? json::Member(*dev, "settings") : nullptr;
      // A view into the parsed document, which lives until the function returns; emplace_back
      // makes the lasting copy.
      std::string_view mn;
      if (const std::string* c = StringMember(settings, "customID")) mn = TrimAscii(*c);
      // With id "7", a customID of " A01 " yields "A01" and one of blanks yields "7". The id is
      // taken untrimmed, and a device with neither adds nothing. Duplicates are kept.
      if (mn.empty()) {
        if (const std::string* id = StringMember(&d, "id")) mn = *id;
      }
      if (!mn.empty()) out.emplace_back(mn);
    }
  }
  return out;
}

}  // namespace hj::lifecycle
