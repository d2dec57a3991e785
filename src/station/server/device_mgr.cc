/*
 * Builds the device registry from the configuration and tracks which connection stands behind each
 * MN. The configured devices become records in one vector, and lookup maps point into it.
 * Connections are kept in two independent relations, explicit registrations and latest reporters,
 * each with a reverse map that must change together with it. A lookup prefers the registration and
 * falls back to the reporter. Incoming data updates the reporter through Report, whose epoch lets
 * connections skip repeated calls, and ClearClient removes a connection from both relations.
 */
#include "station/server/device_mgr.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "station/model/merge_config.h"
#include "station/model/strings.h"

namespace hj::station {

namespace {
constexpr std::string_view kNilClient = "客户端连接为 nil";
constexpr std::string_view kEmptyList = "设备列表为空";
}  // namespace

// Builds matches while tags is still intact and moves the tags in afterwards, so both vectors have
// the same length and index i means the same tag in each. Code w001 with field type Rtd gives the
// key w001-Rtd.
std::shared_ptr<const TagList> TagList::Make(std::vector<Tag> tags) {
  auto l = std::make_shared<TagList>();
  l->matches.reserve(tags.size());
  for (const Tag& t : tags)
    l->matches.push_back(Match{t.CN, fmt::format("{}-{}", t.PollutantCode, t.FieldType)});
  l->tags = std::move(tags);
  return l;
}

// Nothing is looked up in a table here, so the device must already hold its merged settings,
// commands and tags. It is taken by value and emptied by the moves.
RegisteredDevice RegisteredDevice::FromMerged(Device d) {
  RegisteredDevice r;
  r.Id = std::move(d.Id);
  r.ModelId = std::move(d.ModelId);
  r.CustomId = std::move(d.Config.Settings.CustomId);
  r.UseServerTimeFromTable = std::move(d.Config.Settings.UseServerTimeFromTable);
  r.Commands = std::move(d.Config.Commands);
  r.Tags = TagList::Make(std::move(d.Config.Tags));
  return r;
}

std::vector<RegisteredDevice> RegisteredDevice::FromTable(const Table& table) {
  std::vector<RegisteredDevice> out;
  if (table.Devices.empty()) return out;
  // The table's time source is worked out once and handed to each device as its fallback.
  const std::string tableTime = TableTimeSource(table);
  std::shared_ptr<const TagList> tableTags;  // made when the first device needs it
  out.reserve(table.Devices.size());
  for (const Device& d : table.Devices) {
    RegisteredDevice r;
    r.Id = d.Id;
    r.ModelId = table.Id;
    r.CustomId = DeviceCustomId(d);
    r.UseServerTimeFromTable = DeviceTimeSource(d, tableTime);
    r.Commands = d.Config.Commands;
    // With 500 devices of which 3 have tags of their own, this makes 3 merged lists and one shared
    // list for the other 497. If no device needs the table's list, it is never built.
    if (d.Config.Tags.empty()) {
      if (!tableTags) tableTags = TagList::Make(table.Config.Tags);
      r.Tags = tableTags;
    } else {
      r.Tags = TagList::Make(MergeTags(d.Config.Tags, table.Config.Tags));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<DeviceMgr> DeviceMgr::NewDeviceMgr(const Context& ctx, std::vector<Device> devs) {
  std::vector<RegisteredDevice> regs;
  regs.reserve(devs.size());
  for (Device& d : devs) regs.push_back(RegisteredDevice::FromMerged(std::move(d)));
  return NewDeviceMgr(ctx, std::move(regs));
}

std::shared_ptr<DeviceMgr> DeviceMgr::NewDeviceMgr(const Context& ctx,
                                                   std::vector<RegisteredDevice> devs) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<DeviceMgr> m(new DeviceMgr());
  // The maps below keep addresses of elements of store_. It has to be complete before the first
  // address is taken and must not grow or be reordered afterwards.
  m->store_ = std::move(devs);
  const std::size_t n = m->store_.size();
  m->customMappings.reserve(n);
  m->customId2DevsMappings.reserve(n);
  m->devices.reserve(n);
  // MN -> ids of its second and later devices, in MN order for the log line.
  std::map<std::string, std::vector<std::string>> duplicates;
  for (const RegisteredDevice& d : m->store_) {
    const std::string& mn = d.CustomId;
    // With devices A and B both on MN 1, the list for MN 1 holds A and B, while devices and
    // customMappings know A alone. GetCustomId and GetClientByDeviceId therefore find nothing for
    // B.
    m->customId2DevsMappings[mn].push_back(&d);
    if (m->devices.contains(mn)) {
      duplicates[mn].push_back(d.Id);
    } else {
      m->devices.emplace(mn, &d);
      m->customMappings[d.Id] = mn;
    }
  }
  if (!duplicates.empty()) {
    // Sharing an MN does not stop the build. The text reads like map[1:[B C] 2:[E]], naming the
    // later devices but not the first one.
    std::string text = "map[";
    bool first = true;
    for (const auto& [mn, ids] : duplicates) {
      if (!first) text += ' ';
      first = false;
      text += fmt::format("{}:[{}]", mn, fmt::join(ids, " "));
    }
    text += ']';
    log::WithContext(ctx).Errorf("存在多个资产标识对应自定义标识, {}", text);
  }
  return m;
}

const DeviceList* DeviceMgr::GetDevices(std::string_view customId) const {
  auto it = customId2DevsMappings.find(customId);
  return it == customId2DevsMappings.end() ? nullptr : &it->second;
}

const RegisteredDevice* DeviceMgr::GetDevice(std::string_view customId) const {
  auto it = devices.find(customId);
  return it == devices.end() ? nullptr : it->second;
}

// Walks the records one by one, because no map is keyed by table and id. The cost grows with the
// number of devices.
const RegisteredDevice* DeviceMgr::FindDevice(std::string_view table, std::string_view id) const {
  for (const RegisteredDevice& d : store_)
    if (d.Id == id && d.ModelId == table) return &d;
  return nullptr;
}

std::optional<std::string> DeviceMgr::GetCustomId(std::string_view deviceId) const {
  auto it = customMappings.find(deviceId);
  if (it == customMappings.end()) return std::nullopt;
  return it->second;
}

Status DeviceMgr::Register(const TcpClientPtr& cli, std::span<const std::string_view> customIds) {
  if (!cli) return Error(std::string(kNilClient));
  if (customIds.empty()) return Error(std::string(kEmptyList));
  std::unique_lock l(lock);
  StringSet& set = clientDevices[cli];
  for (std::string_view raw : customIds) {
    std::string_view mn = TrimSpace(raw);
    if (mn.empty()) continue;
    // A later registration of the same MN replaces the connection that lookups return.
    deviceClients.insert_or_assign(std::string(mn), cli);
    set.emplace(mn);
  }
  return OkStatus();
}

// Clears both directions. The latest reporter stays untouched, so GetClient may still return a
// connection for these MNs afterwards. MNs without a registration are skipped.
void DeviceMgr::UnRegister(std::span<const std::string_view> customIds) {
  if (customIds.empty()) return;
  std::unique_lock l(lock);
  for (std::string_view raw : customIds) {
    std::string_view mn = TrimSpace(raw);
    if (mn.empty()) continue;
    auto it = deviceClients.find(mn);
    if (it == deviceClients.end()) continue;
    auto cd = clientDevices.find(it->second);
    if (cd != clientDevices.end()) {
      auto s = cd->second.find(mn);
      if (s != cd->second.end()) cd->second.erase(s);
    }
    deviceClients.erase(it);
  }
}

TcpClientPtr DeviceMgr::GetClient(std::string_view customId) const {
  std::string_view mn = TrimSpace(customId);
  if (mn.empty()) return nullptr;
  std::shared_lock l(lock);
  auto it = deviceClients.find(mn);
  if (it != deviceClients.end()) return it->second;
  // Taken while lock is still held, in the documented order. The reverse order elsewhere could
  // deadlock with this.
  std::shared_lock ll(latestLock);
  auto lt = latestReport.find(mn);
  return lt == latestReport.end() ? nullptr : lt->second;
}

TcpClientPtr DeviceMgr::GetClientByDeviceId(std::string_view deviceId) const {
  if (TrimSpace(deviceId).empty()) return nullptr;
  auto it = customMappings.find(deviceId);
  if (it == customMappings.end()) return nullptr;
  return GetClient(it->second);
}

Status DeviceMgr::Report(const TcpClientPtr& cli, std::span<const std::string_view> customIds) {
  if (!cli) return Error(std::string(kNilClient));
  if (customIds.empty()) return Error(std::string(kEmptyList));
  {
    // Most reports repeat the current entry; a shared look first keeps the
    // connections' processing from serialising on the write lock.
    std::shared_lock rl(latestLock);
    // A list of nothing but blank MNs leaves this true and succeeds without the write lock.
    bool unchanged = true;
    for (std::string_view raw : customIds) {
      std::string_view mn = TrimSpace(raw);
      if (mn.empty()) continue;
      auto it = latestReport.find(mn);
      if (it == latestReport.end() || it->second != cli) {
        unchanged = false;
        break;
      }
    }
    if (unchanged) return OkStatus();
  }
  // Another connection may have reported between the two locks, so the loop decides again for each
  // MN instead of relying on the first look.
  std::unique_lock wl(latestLock);
  for (std::string_view raw : customIds) {
    std::string_view mn = TrimSpace(raw);
    if (mn.empty()) continue;
    auto it = latestReport.find(mn);
    if (it == latestReport.end()) {
      latestReport.emplace(std::string(mn), cli);
    } else if (it->second != cli) {
      // The old reporter must lose the MN before it->second is overwritten, because that pointer
      // is the key to its set. Empty sets are dropped, so reportedBy lists just the connections
      // that still hold an MN.
      if (auto was = reportedBy.find(it->second.get()); was != reportedBy.end()) {
        if (auto m = was->second.find(mn); m != was->second.end()) was->second.erase(m);
        if (was->second.empty()) reportedBy.erase(was);
      }
      it->second = cli;
    } else {
      continue;
    }
    reportedBy[cli.get()].emplace(mn);
    // When B takes an MN from A, the epoch goes from 7 to 8 and A's remembered value no longer
    // matches. B itself remembers the 7 it read beforehand, so its next frame reports once more,
    // changes nothing, and then remembers 8.
    reportEpoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  return OkStatus();
}

Status DeviceMgr::ClearClient(const TcpClientPtr& cli) {
  if (!cli) return Error(std::string(kNilClient));
  std::unique_lock l(lock);
  auto cd = clientDevices.find(cli);
  if (cd != clientDevices.end()) {
    for (const std::string& raw : cd->second) {
      std::string_view mn = TrimSpace(raw);
      if (!mn.empty()) deviceClients.erase(std::string(mn));
    }
    clientDevices.erase(cd);
  }
  std::unique_lock ll(latestLock);
  // reportedBy is keyed by raw address, so the entry has to go before the connection is freed, or
  // a new one at the same address would inherit its MNs. The epoch rises once for the whole set,
  // and not at all for a connection that was nobody's latest reporter.
  if (auto r = reportedBy.find(cli.get()); r != reportedBy.end()) {
    for (const std::string& mn : r->second)
      if (auto it = latestReport.find(mn); it != latestReport.end() && it->second == cli)
        latestReport.erase(it);
    reportedBy.erase(r);
    reportEpoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  return OkStatus();
}

}  // namespace hj::station
