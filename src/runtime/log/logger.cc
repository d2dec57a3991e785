#include "runtime/log/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "runtime/log/rotating_file.h"

namespace hj::log {

Level getLevel(LogLevel l) {
  switch (l) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel: return Level::Error;
    case WarnLevel: return Level::Warn;
    case InfoLevel: return Level::Info;
    case DebugLevel: return Level::Debug;
    default: return Level::Info;
  }
}

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view r) override {
    while (!r.empty()) {
      ssize_t n = ::write(fd_, r.data(), r.size());
      if (n <= 0) return;  // writer errors are dropped
      r.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

enum class Format { Json, Text, Plain };

// Local time parts of a system-clock instant; the zone offset in seconds.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;
};
LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt;
  localtime_r(&secs, &lt.tm);
  lt.nanos = frac;
  lt.offset = lt.tm.tm_gmtoff;
  return lt;
}

void AppendZone(std::string& out, long off) {
  if (off == 0) {
    out += 'Z';
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
void AppendTimeJson(std::string& out, const LocalTime& lt) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                 lt.tm.tm_min, lt.tm.tm_sec);
  if (lt.nanos) {
    char buf[10];
    long n = lt.nanos;
    for (int i = 8; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && buf[len - 1] == '0') --len;
    out += '.';
    out.append(buf, static_cast<size_t>(len));
  }
  AppendZone(out, lt.offset);
}

// RFC 3339 with exactly three fractional digits.
void AppendTimeText(std::string& out, const LocalTime& lt) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                 lt.tm.tm_min, lt.tm.tm_sec, lt.nanos / 1000000);
  AppendZone(out, lt.offset);
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (!NeedsQuote(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}
}  // namespace

class Backend {
 public:
  Backend(std::shared_ptr<Sink> sink, Format f, Level lvl) : sink_(std::move(sink)), format_(f) {
    level_.store(static_cast<std::int64_t>(lvl));
  }
  bool Enabled(Level l) const {
    return static_cast<std::int64_t>(l) >= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level l) { level_.store(static_cast<std::int64_t>(l)); }

  void Write(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    thread_local std::string buf;
    buf.clear();
    auto lt = ToLocal(std::chrono::system_clock::now());
    if (format_ == Format::Json) {
      buf += "{\"time\":\"";
      AppendTimeJson(buf, lt);
      buf += "\",\"level\":\"";
      buf += LevelWord(l);
      buf += "\",\"msg\":";
      json::AppendString(buf, msg);
      for (const auto& a : attrs) {
        buf += ',';
        json::AppendString(buf, a.key);
        buf += ':';
        if (auto* s = std::get_if<std::string>(&a.value)) {
          json::AppendString(buf, *s);
        } else if (auto* i = std::get_if<std::int64_t>(&a.value)) {
          buf += std::to_string(*i);
        } else {
          auto& j = std::get<std::shared_ptr<const nlohmann::json>>(a.value);
          auto r = json::Marshal(j ? *j : nlohmann::json());
          buf += r.ok() ? r.value() : "null";
        }
      }
      buf += "}\n";
    } else if (format_ == Format::Text) {
      buf += "time=";
      AppendTimeText(buf, lt);
      buf += " level=";
      buf += LevelWord(l);
      buf += " msg=";
      AppendTextValue(buf, msg);
      for (const auto& a : attrs) {
        buf += ' ';
        buf += a.key;
        buf += '=';
        if (auto* s = std::get_if<std::string>(&a.value)) {
          AppendTextValue(buf, *s);
        } else if (auto* i = std::get_if<std::int64_t>(&a.value)) {
          buf += std::to_string(*i);
        } else {
          auto& j = std::get<std::shared_ptr<const nlohmann::json>>(a.value);
          auto r = json::Marshal(j ? *j : nlohmann::json());
          AppendTextValue(buf, r.ok() ? r.value() : "null");
        }
      }
      buf += '\n';
    } else {
      // Plain line logger: "2006/01/02 15:04:05 message".
      fmt::format_to(std::back_inserter(buf), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                     lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                     lt.tm.tm_min, lt.tm.tm_sec);
      buf += msg;
      buf += '\n';
    }
    std::lock_guard lk(mu_);
    sink_->Write(buf);
  }

 private:
  std::shared_ptr<Sink> sink_;
  Format format_;
  std::atomic<std::int64_t> level_{0};
  std::mutex mu_;
};

namespace {
std::shared_ptr<Backend> PlainBackend() {
  static auto b =
      std::make_shared<Backend>(std::make_shared<FdSink>(2), Format::Plain, Level::Info);
  return b;
}
const std::shared_ptr<const std::vector<Attr>>& NoAttrs() {
  static const auto a = std::make_shared<const std::vector<Attr>>();
  return a;
}
std::atomic<std::shared_ptr<const Logger>>& DefaultCell() {
  static std::atomic<std::shared_ptr<const Logger>> cell{std::make_shared<const Logger>()};
  return cell;
}
}  // namespace

Logger::Logger() : backend_(PlainBackend()), attrs_(NoAttrs()) {}
Logger::Logger(std::shared_ptr<Backend> b, Syslog s)
    : backend_(std::move(b)), attrs_(NoAttrs()), syslog_(std::move(s)) {}

void Logger::Write(Level l, std::string_view msg) const {
  if (!backend_->Enabled(l)) return;
  backend_->Write(l, msg, *attrs_);
}

bool Logger::Enabled(Level l) const { return backend_->Enabled(l); }
void Logger::SetLevel(LogLevel l) const { backend_->SetLevel(getLevel(l)); }

void Logger::Exit1() {
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger Logger::WithField(std::vector<Attr> attrs) const {
  Logger c = *this;
  auto v = std::make_shared<std::vector<Attr>>(*attrs_);
  for (auto& a : attrs) v->push_back(std::move(a));
  c.attrs_ = std::move(v);
  return c;
}
Logger Logger::WithField(std::string key, std::string value) const {
  return WithField(std::vector<Attr>{Attr{std::move(key), std::move(value)}});
}
Logger Logger::NewData(const nlohmann::json& data) const {
  return WithField(
      std::vector<Attr>{Attr{"data", std::make_shared<const nlohmann::json>(data)}});
}
Logger Logger::WithContext(const Context& ctx) const { return WithField(getFields(ctx)); }

std::vector<Attr> getFields(const Context& ctx) {
  const LogFields& f = ctx.Fields();
  std::vector<Attr> out;
  out.reserve(8);
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.push_back(Attr{k, v});
  };
  add("trace_id", f.traceId);
  add("user_id", f.userId);
  add("tag", f.tag);
  if (f.stack) out.push_back(Attr{"stack", f.stack->Detailed()});
  std::string service = FromServiceContext(ctx);
  if (!service.empty()) {
    out.push_back(Attr{"logType", std::string("__syslog__")});
    out.push_back(Attr{"service", service});
  }
  add("module", f.module);
  add("projectId", FromProjectContext(ctx));
  add("table", f.table);
  add("group", f.group);
  add("suggest", f.suggest);
  if (f.focus > 0) out.push_back(Attr{"focus", static_cast<std::int64_t>(f.focus)});
  add("tableData", f.tableData);
  add("flow", f.flow);
  add("detail", f.detail);
  return out;
}

void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink) {
  Format f = cfg.Format == "json" ? Format::Json : Format::Text;
  auto b = std::make_shared<Backend>(std::move(sink), f, getLevel(cfg.Level));
  DefaultCell().store(std::make_shared<const Logger>(b, cfg.syslog));
}

void InitLogger(const Config& cfg) {
  std::shared_ptr<Sink> sink;
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    sink = NewRotatingFileSink(cfg);
  } else if (cfg.Output == "stderr") {
    sink = std::make_shared<FdSink>(2);
  } else {
    sink = std::make_shared<FdSink>(1);
  }
  InitLoggerWithSink(cfg, std::move(sink));
}

Logger Default() { return *DefaultCell().load(); }
void SetLevel(LogLevel l) { Default().SetLevel(l); }
bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }

Context NewTDMContext(const Context& c, std::string tableId, std::string deviceId,
                      std::string module) {
  LogFields f = c.Fields();
  f.table = std::move(tableId);
  f.tableData = std::move(deviceId);
  f.module = std::move(module);
  return c.WithFields(std::move(f));
}

std::string FromModuleContext(const Context& c) { return c.Fields().module; }
std::string FromTableContext(const Context& c) { return c.Fields().table; }
std::string FromGroupContext(const Context& c) { return c.Fields().group; }
std::string FromSuggestContext(const Context& c) { return c.Fields().suggest; }
Focus FromFocusContext(const Context& c) { return c.Fields().focus; }
std::string FromTableDataContext(const Context& c) { return c.Fields().tableData; }
std::string FromDetailContext(const Context& c) { return c.Fields().detail; }
std::string FromServiceContext(const Context& c) {
  if (c.Fields().service) return *c.Fields().service;
  return DefaultCell().load()->syslog().ServiceName;
}
std::string FromProjectContext(const Context& c) {
  if (c.Fields().project) return *c.Fields().project;
  return DefaultCell().load()->syslog().ProjectId;
}

std::optional<Error> NewErrorFocusNotice(std::string suggest, std::optional<Error> err,
                                         std::source_location loc) {
  if (!err) return std::nullopt;
  auto p = std::make_shared<LogError>();
  p->Suggest = std::move(suggest);
  p->focus = FocusNotice;
  p->ERR = err->WithStack(loc);
  std::string msg = err->message();
  return Error::WithPayload(std::move(msg), std::move(p), nullptr, loc);
}

Context NewErrorContext(const Context& c, const std::optional<Error>& err) {
  if (!err) return c;
  LogFields f = c.Fields();
  f.detail = err->message();
  if (auto* le = err->As<LogError>()) {
    f.suggest = le->Suggest;
    f.focus = le->focus;
  }
  return c.WithFields(std::move(f));
}

}  // namespace hj::log
