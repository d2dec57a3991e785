#include "runtime/app/application.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/thread_scratch.h"
#include "common/wall_clock.h"
#include "runtime/config/config.h"
#include "runtime/convert/convert.h"
#include "runtime/convert/numberx.h"
#include "runtime/convert/tag_json.h"
#include "runtime/log/logger.h"
#include "runtime/metrics/metrics.h"

namespace hj::app {

namespace {

using convert::Decimal;

const char kHex[] = "0123456789abcdef";

// The publication deadline: the setting mq.timeout from now.
Clock::time_point PublishDeadline() {
  return Clock::now() + config::Cfg().MQ.Timeout;
}

// Runs a context's cancel function when leaving the scope.
struct Release {
  CancelFunc f;
  ~Release() {
    if (f) f();
  }
};

// A float in the form of the "%f" verb: six decimals, NaN and infinities as words.
std::string FloatF(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

// Whether `s` is empty or white space only, white space being the ASCII
// spaces and the Unicode ones (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000; the full-width space is common in
// Chinese input).
bool BlankText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    if (c < 0x80) return false;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c == 0xC2 && i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xA0)) {
      i += 2;
      continue;
    }
    if (i + 2 < s.size()) {
      unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      bool three = (c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80;
      if (three && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                    cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
        i += 3;
        continue;
      }
    }
    return false;
  }
  return true;
}

// year-month-day "T" hour:minute:second and "Z" or the offset +hh:mm/-hh:mm.
std::string Rfc3339(std::int64_t unixSeconds, std::int32_t offsetSeconds) {
  std::time_t local = static_cast<std::time_t>(unixSeconds + offsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offsetSeconds == 0) return s + "Z";
  std::int32_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return s + fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

// The given time in its own zone, or now in the local zone.
std::string WarnTime(const std::optional<ZonedTime>& t) {
  if (t) {
    std::int64_t secs = t->unixNanos / 1'000'000'000;
    if (t->unixNanos % 1'000'000'000 < 0) --secs;  // whole seconds, rounded down
    return Rfc3339(secs, t->utcOffsetSeconds);
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Rfc3339(now, static_cast<std::int32_t>(tm.tm_gmtoff));
}

// Local time as year-month-day hour:minute:second.
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The log context of one point, derived on first use only: most points log
// nothing, and the group id is read under a lock.
class PointLog {
 public:
  PointLog(const Context& base, const std::string& table) : base_(base), table_(table) {}
  log::Logger L() { return log::WithContext(Get()); }
  const Context& Get() {
    if (!ctx_) {
      Context c = log::NewTableContext(base_, table_);
      std::string g = config::GroupID();
      if (!g.empty()) c = log::NewGroupContext(c, std::move(g));
      ctx_ = std::move(c);
    }
    return *ctx_;
  }

 private:
  const Context& base_;
  const std::string& table_;
  std::optional<Context> ctx_;
};

// Per-thread buffers of WritePoints, reused from point to point so that a
// point allocates nothing in the steady state.
struct Scratch {
  // An entry of "fields"; its key is the tag id followed by a suffix ("",
  // "__invalid" or "__invalid__type"), both views into the point and literals.
  struct Entry {
    std::string_view id;
    std::string_view suffix;
    std::string text;  // the text value
    double num = 0;
    bool isText = false;
    // A number's JSON text taken from its decimal (rawLen bytes); 0: none.
    std::uint8_t rawLen = 0;
    char raw[Decimal::kPlainShortMax];
    std::string_view Raw() const { return {raw, rawLen}; }
  };
  std::vector<Entry> entries;
  std::size_t n = 0;
  std::vector<std::uint32_t> order;
  std::string payload;
  mq::TopicParts topic;

  Entry& Add(std::string_view id, std::string_view suffix) {
    if (n == entries.size()) entries.emplace_back();
    Entry& e = entries[n++];
    e.id = id;
    e.suffix = suffix;
    return e;
  }
  void AddNumber(std::string_view id, std::string_view suffix, double v) {
    Entry& e = Add(id, suffix);
    e.isText = false;
    e.rawLen = 0;
    e.num = v;
  }
  // A number whose JSON text is taken from the decimal it was converted from.
  void AddNumber(std::string_view id, std::string_view suffix, double v, const Decimal& from) {
    Entry& e = Add(id, suffix);
    e.isText = false;
    e.num = v;
    e.rawLen = static_cast<std::uint8_t>(from.WritePlainShort(e.raw));
  }
  void AddText(std::string_view id, std::string_view suffix, std::string_view v) {
    Entry& e = Add(id, suffix);
    e.isText = true;
    e.rawLen = 0;
    e.text.assign(v);
  }
  void Reset() { n = 0; }
  // Keeps the buffers from holding on to the memory of one huge point.
  void Trim() {
    constexpr std::size_t kKeepEntries = 1024, kKeepBytes = 1 << 20;
    if (entries.size() > kKeepEntries) {
      entries.resize(kKeepEntries);
      entries.shrink_to_fit();
      order.clear();
      order.shrink_to_fit();
    }
    if (payload.capacity() > kKeepBytes) {
      payload.clear();
      payload.shrink_to_fit();
    }
  }
};

// Bytes that JSON text carries as they are (printable ASCII other than the
// quote, the backslash and the HTML-sensitive < > &).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether JSON carries every byte of `v` as it is.
bool PlainText(std::string_view v) {
  for (unsigned char c : v)
    if (!kPlainByte[c]) return false;
  return true;
}

// A JSON string; texts without bytes to escape are copied as they are.
void AppendJsonString(std::string& out, std::string_view v) {
  if (!PlainText(v)) {
    json::AppendString(out, v);
    return;
  }
  out.push_back('"');
  out.append(v);
  out.push_back('"');
}

// Byte order of two texts; tag ids are short, so a loop beats a call of memcmp.
int CompareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Byte order of the keys id+suffix of two entries.
int CompareKeys(const Scratch::Entry& a, const Scratch::Entry& b) {
  if (a.suffix.empty() && b.suffix.empty()) return CompareBytes(a.id, b.id);
  std::size_t n = std::min(a.id.size(), b.id.size());
  if (int c = a.id.substr(0, n).compare(b.id.substr(0, n)); c != 0) return c;
  if (a.id.size() == b.id.size()) return a.suffix.compare(b.suffix);
  // One id is a prefix of the other: compare what follows, byte by byte.
  auto at = [](const Scratch::Entry& e, std::size_t i) -> int {
    return i < e.id.size() ? static_cast<unsigned char>(e.id[i])
                           : static_cast<unsigned char>(e.suffix[i - e.id.size()]);
  };
  std::size_t la = a.id.size() + a.suffix.size(), lb = b.id.size() + b.suffix.size();
  for (std::size_t i = n; i < la && i < lb; ++i)
    if (int d = at(a, i) - at(b, i); d != 0) return d;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// The key of an entry as a JSON string. A suffix needs no escaping and
// cannot join an id's bytes into another character, so it is appended as is.
void AppendKey(std::string& out, const Scratch::Entry& e) {
  if (!PlainText(e.id)) {
    std::string key(e.id);
    key.append(e.suffix);
    json::AppendString(out, key);
    return;
  }
  out.push_back('"');
  out.append(e.id);
  out.append(e.suffix);
  out.push_back('"');
}

// The fields of the usual point, in one go: entries in key order, each key
// once and needing no escape, each value a number with its text at hand.
// False, with nothing appended, for any other point.
bool AppendPlainFields(std::string& out, const Scratch& s) {
  std::size_t room = 0;
  for (std::size_t i = 0; i < s.n; ++i) {
    const Scratch::Entry& e = s.entries[i];
    if (e.isText || e.rawLen == 0 || !PlainText(e.id)) return false;
    room += e.id.size() + e.suffix.size() + e.rawLen + 4;  // "id":text,
  }
  // Room for a whole raw buffer after the last text: each number's text is
  // copied as its fixed-size buffer, which needs no call of memcpy.
  const std::size_t at = out.size();
  out.resize(at + room + Decimal::kPlainShortMax);
  char* w = out.data() + at;
  const auto put = [&w](std::string_view v) {
    if (v.empty()) return;  // an empty suffix has no bytes to copy from
    std::memcpy(w, v.data(), v.size());
    w += v.size();
  };
  for (std::size_t i = 0; i < s.n; ++i) {
    const Scratch::Entry& e = s.entries[i];
    if (i > 0) *w++ = ',';
    *w++ = '"';
    put(e.id);
    put(e.suffix);
    *w++ = '"';
    *w++ = ':';
    std::memcpy(w, e.raw, sizeof e.raw);
    w += e.rawLen;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

// The WritePoint message: {"id","cid","source","fields","time","fieldTypes"}.
// "fields" in ascending key order; of equal keys the one added last wins.
// The text is composed here with the writer's own string and float forms; a
// value it cannot write (NaN, infinities) fails the message as the writer
// reports it.
Status WritePayload(Scratch& s, const Point& p, std::int64_t time) {
  s.order.resize(s.n);
  std::iota(s.order.begin(), s.order.end(), 0u);
  // Tags are usually configured in key order, each once: entries already in
  // strictly ascending order need neither the sort nor the check for
  // repeated keys.
  bool ascending = true;
  for (std::size_t i = 1; i < s.n && ascending; ++i)
    ascending = CompareKeys(s.entries[i - 1], s.entries[i]) < 0;
  if (!ascending)
    std::sort(s.order.begin(), s.order.end(), [&](std::uint32_t a, std::uint32_t b) {
      int c = CompareKeys(s.entries[a], s.entries[b]);
      return c < 0 || (c == 0 && a < b);
    });
  auto last = [&](std::size_t i) {
    return ascending || i + 1 == s.n ||
           CompareKeys(s.entries[s.order[i + 1]], s.entries[s.order[i]]) != 0;
  };
  std::string& out = s.payload;
  out.clear();
  out.append(R"({"id":)");
  AppendJsonString(out, p.ID);
  out.append(R"(,"cid":)");
  AppendJsonString(out, p.CID);
  out.append(R"(,"source":"device","fields":{)");
  const bool plain = ascending && AppendPlainFields(out, s);
  bool first = true;
  for (std::size_t i = 0; i < s.n && !plain; ++i) {
    if (!last(i)) continue;
    const auto& e = s.entries[s.order[i]];
    if (!first) out.push_back(',');
    first = false;
    AppendKey(out, e);
    out.push_back(':');
    if (e.isText) {
      AppendJsonString(out, e.text);
    } else if (e.rawLen != 0) {
      out.append(e.Raw());
    } else if (!Decimal::AppendPlainFloat(out, e.num) && !json::AppendFloat64(out, e.num)) {
      std::string unused;
      json::Writer w(unused);
      w.Float64(e.num);
      return *w.error();
    }
  }
  out.append(R"(},"time":)");
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, time);
  out.append(buf, r.ptr);
  out.append(R"(,"fieldTypes":)");
  if (!p.FieldTypes) {
    out.append("null");
  } else {
    out.push_back('{');
    bool firstType = true;
    for (const auto& [k, t] : *p.FieldTypes) {
      if (!firstType) out.push_back(',');
      firstType = false;
      AppendJsonString(out, k);
      out.push_back(':');
      AppendJsonString(out, t);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return OkStatus();
}

void WriteWarnTags(json::Writer& w, const std::vector<WarnTag>& tags) {
  if (tags.empty()) {
    w.Null();  // an empty list is written like no list
    return;
  }
  w.BeginArray();
  for (const auto& t : tags) {
    w.BeginObject();
    convert::WriteTagMembers(w, t.Tag);
    w.Key("value").Value(t.Value);
    w.EndObject();
  }
  w.EndArray();
}

void WriteTexts(json::Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace

Application::Application(std::shared_ptr<mq::MQ> mq, mq::Cleanup clean,
                         std::shared_ptr<TableIndex> index)
    : mq(std::move(mq)),
      clean(std::move(clean)),
      index(index ? std::move(index) : std::make_shared<TableIndex>()) {}

void Application::SetPlatform(std::shared_ptr<PlatformRequests> c) {
  cli.store(std::move(c));
}

std::string Application::GetProjectId() {
  return config::Cfg().Project;
}

Result<std::string> Application::resolveTable(const std::string& deviceId) const {
  auto r = index->Resolve(deviceId);
  switch (r.found) {
    case TableIndex::Found::None:
      return Error("传入表id为空且未在配置中找到");
    case TableIndex::Found::Ambiguous:
      return Error("传入表id为空且在配置中找到多个表id");
    case TableIndex::Found::One:
      break;
  }
  return std::move(r.table);
}

Status Application::WritePoints(const Context& ctx, const Point& p) {
  // Every failure counts as a publication failure, the checks below included
  // ("数据点为空值" when no value survived conversion).
  struct FailureCount {
    bool published = false;
    ~FailureCount() {
      if (!published) metrics::M().publishFailures.Inc();
    }
  } failureCount;
  // Step 1: checks and the table.
  std::string resolved;
  const std::string* table = &p.Table;
  if (p.Table.empty()) {
    auto r = resolveTable(p.ID);
    if (!r.ok()) return r.error();
    resolved = std::move(*r);
    table = &resolved;
  }
  if (p.ID.empty()) return Error("设备id为空");
  if (p.Fields.empty()) return Error("采集数据有空值");
  PointLog lg(ctx, *table);

  // Step 2: the publication deadline counts from here (a direct publication
  // only: the outbox takes a message without waiting).
  const Clock::time_point deadline = outbox_ ? Clock::time_point{} : PublishDeadline();
  ThreadScratch<Scratch> lease;
  Scratch& s = lease.get();
  // The device's last values, found once for all its tags, and only when a
  // tag's range rule reads or keeps one.
  ValueCache::Device* cached = nullptr;
  const auto lastValues = [&]() -> ValueCache::Device& {
    if (!cached) cached = &cacheValue.Of(*table, p.ID);
    return *cached;
  };
  std::size_t cacheHint = 0;
  for (const Field& f : p.Fields) {
    const Any& v = f.Value;
    const std::string& T = f.Tag.ID;
    if (v.absent()) {
      lg.L().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", *table, p.ID);
      continue;
    }
    if (BlankText(T)) {
      lg.L().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", *table, p.ID);
      continue;
    }
    Decimal raw;
    if (v.IsSigned()) {
      raw = Decimal::FromInt(v.i());
    } else if (v.IsUnsigned()) {
      raw = Decimal::FromUint(v.u());
    } else if (v.IsFloat()) {
      double d = v.kind() == Any::Kind::Float32 ? v.f32() : v.f64();
      if (!std::isfinite(d)) {
        lg.L().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", *table,
                      p.ID, T, FloatF(d));
        continue;
      }
      raw =
          v.kind() == Any::Kind::Float32 ? Decimal::FromFloat32(v.f32()) : Decimal::FromFloat64(d);
    } else if (v.kind() == Any::Kind::Bytes) {
      Scratch::Entry& e = s.Add(T, {});
      e.isText = true;
      e.rawLen = 0;
      e.text.assign("hex__");
      for (unsigned char c : v.str()) {
        e.text.push_back(kHex[c >> 4]);
        e.text.push_back(kHex[c & 0xF]);
      }
      continue;
    } else {
      // Text, booleans, references and other kinds: converted, never scaled.
      auto r = numberx::GetValueByType("", v);
      if (!r.ok()) {
        log::WithContext(log::NewErrorContext(lg.Get(), r.error()))
            .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", *table, p.ID, T);
        continue;
      }
      if (r->kind() == Any::Kind::String)
        s.AddText(T, {}, r->str());
      else
        s.AddNumber(T, {}, r->f64());
      continue;
    }

    Decimal value = convert::Value(f.Tag, raw);
    if (!f.Tag.Range) {
      // Without range rules the value itself is published, and nothing kept.
      s.AddNumber(T, {}, value.Float64(), value);
      continue;
    }
    // Only a range rule reads or keeps the last value. A non-finite stored
    // value (an overflowed result) has no decimal: treat it as none.
    std::optional<Decimal> preVal;
    if (auto c = lastValues().Load(T, cacheHint); c && std::isfinite(*c))
      preVal = Decimal::FromFloat64(*c);
    convert::RangeResult rr = convert::Range(f.Tag.Range, preVal, value);
    // When the value itself is published its text can come from the decimal.
    const auto isValue = [vbits = std::bit_cast<std::uint64_t>(value.Float64())](double x) {
      return std::bit_cast<std::uint64_t>(x) == vbits;
    };
    if (rr.newValue) {
      if (isValue(*rr.newValue))
        s.AddNumber(T, {}, *rr.newValue, value);
      else
        s.AddNumber(T, {}, *rr.newValue);
      if (rr.isSave) lastValues().Store(T, *rr.newValue, cacheHint);
    }
    if (rr.rawValue) {
      if (isValue(*rr.rawValue))
        s.AddNumber(T, "__invalid", *rr.rawValue, value);
      else
        s.AddNumber(T, "__invalid", *rr.rawValue);
    }
    if (!rr.invalidType.empty()) s.AddText(T, "__invalid__type", rr.invalidType);
  }

  // Step 3: the message.
  if (s.n == 0) return Error("数据点为空值");
  std::int64_t time = p.UnixTime != 0 ? p.UnixTime : UnixMillis();
  HJ_RETURN_IF_ERROR(WritePayload(s, p, time));
  if (log::IsLevelEnabled(log::DebugLevel))
    lg.L().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", *table, p.ID, s.payload);

  s.topic.resize(4);
  s.topic[0].assign("data");
  s.topic[1].assign(config::Cfg().Project);
  s.topic[2].assign(*table);
  s.topic[3].assign(p.ID);
  auto& m = metrics::M();
  if (outbox_) {
    Status st = outbox_->Append(s.topic, s.payload, p.MessageId);
    failureCount.published = st.ok();
    return st;
  }
  auto [pubCtx, cancel] = Context::Background().WithDeadline(deadline);
  Release release{std::move(cancel)};
  auto start = std::chrono::steady_clock::now();
  Status st = mq->Publish(pubCtx, s.topic, s.payload);
  m.publishLatency.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (st.ok()) {
    m.pointsPublished.Inc();
    failureCount.published = true;
  }
  return st;
}

Status Application::WriteWarning(const Context&, const Warn& w) {
  std::string table = w.TableId;
  if (table.empty()) {
    auto r = resolveTable(w.TableDataId);
    if (!r.ok()) return r.error();
    table = std::move(*r);
  }
  if (w.TableDataId.empty()) return Error("设备id为空");
  if (table.empty()) return Error("表id为空");
  std::string time = WarnTime(w.Time);

  std::string payload;
  json::Writer j(payload);
  j.BeginObject();
  j.Key("id").String(w.ID);
  j.Key("table").BeginObject().Key("id").String(table).EndObject();
  j.Key("tableData").BeginObject();
  j.Key("table").String("");
  j.Key("id").String(w.TableDataId);
  j.Key("data").Null();
  j.EndObject();
  j.Key("level").String(w.Level);
  j.Key("ruleid").String(w.Ruleid);
  j.Key("fields");
  WriteWarnTags(j, w.Fields);
  j.Key("type");
  WriteTexts(j, w.WarningType);
  j.Key("processed").String(w.Processed);
  j.Key("time").String(time);
  j.Key("alert").Bool(w.Alert);
  j.Key("status").String(w.Status);
  j.Key("handle").Bool(w.Handle);
  j.Key("desc").String(w.Desc);
  j.EndObject();
  if (j.error()) return *j.error();

  auto [pubCtx, cancel] = Context::Background().WithDeadline(PublishDeadline());
  Release release{std::move(cancel)};
  return mq->Publish(pubCtx, {"warningStorage", config::Cfg().Project, table, w.TableDataId},
                     payload);
}

Status Application::WriteWarningRecovery(const Context&, const std::string& tableId,
                                         const std::string& dataId, const WarnRecovery& w) {
  if (tableId.empty()) return Error("表id为空");
  if (dataId.empty()) return Error("设备id为空");
  if (w.ID.empty()) return Error("报警id为空");
  std::string time = WarnTime(w.Data.Time);

  std::string payload;
  json::Writer j(payload);
  j.BeginObject();
  j.Key("id");
  WriteTexts(j, w.ID);
  j.Key("data").BeginObject();
  j.Key("recoveryTime").String(time);
  j.Key("recoveryFields");
  WriteWarnTags(j, w.Data.Fields);
  j.EndObject();
  j.EndObject();
  if (j.error()) return *j.error();

  auto [pubCtx, cancel] = Context::Background().WithDeadline(PublishDeadline());
  Release release{std::move(cancel)};
  return mq->Publish(pubCtx, {"warningUpdate", config::Cfg().Project, tableId, dataId}, payload);
}

namespace {
// The driver log message {"message": msg, "time": local time}; nullopt when
// msg cannot be written.
std::optional<std::string> DriverLogMessage(const nlohmann::json& msg) {
  std::string payload;
  json::Writer j(payload);
  j.BeginObject();
  j.Key("message").Value(msg);
  j.Key("time").String(LocalTimeText());
  j.EndObject();
  if (j.error()) return std::nullopt;
  return payload;
}
}  // namespace

void Application::publishLog(const char* level, const std::string& table, const std::string& id,
                             const nlohmann::json& msg) {
  auto payload = DriverLogMessage(msg);
  if (!payload) return;
  (void)mq->Publish(Context::Background(), {"logs", config::Cfg().Project, level, table, id},
                    *payload);
}

void Application::LogDebug(const std::string& table, const std::string& id,
                           const nlohmann::json& msg) {
  publishLog("debug", table, id, msg);
}
void Application::LogInfo(const std::string& table, const std::string& id,
                          const nlohmann::json& msg) {
  publishLog("info", table, id, msg);
}
void Application::LogWarn(const std::string& table, const std::string& id,
                          const nlohmann::json& msg) {
  publishLog("warn", table, id, msg);
}
void Application::LogError(const std::string& table, const std::string& id,
                           const nlohmann::json& msg) {
  publishLog("error", table, id, msg);
}

void Application::Log(const std::string& topic, const nlohmann::json& msg) {
  auto payload = DriverLogMessage(msg);
  if (!payload) return;
  (void)mq->Publish(Context::Background(), {"logs", topic}, *payload);
}

namespace {
Error NoPlatform() {
  return Error("平台客户端未启动");
}
}  // namespace

Status Application::WriteEvent(const Context& ctx, const Event& e) {
  auto c = cli.load();
  if (!c) return NoPlatform();
  return c->WriteEvent(ctx, e);
}

Status Application::RunLog(const Context& ctx, const hj::Log& l) {
  auto c = cli.load();
  if (!c) return NoPlatform();
  return c->RunLog(ctx, l);
}

Status Application::FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                               nlohmann::json& out) {
  auto c = cli.load();
  if (!c) return NoPlatform();
  return c->FindDevice(ctx, table, id, out);
}

Status Application::UpdateTableData(const Context& ctx, const std::string& table,
                                    const std::string& id,
                                    const std::map<std::string, nlohmann::json>& fields) {
  auto c = cli.load();
  if (!c) return NoPlatform();
  return c->UpdateTableData(ctx, table, id, fields);
}

}  // namespace hj::app
