// Process-wide structured logger: JSON or key=value text records with a
// time, a level word, the message and attached attributes (among them the
// request-context fields). One write per record; records never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/context.h"
#include "common/error.h"

template <>
struct fmt::formatter<hj::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const hj::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace hj::log {

// Level numbering of the configuration.
using LogLevel = std::uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// Record levels, ordered.
enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };
// Record level selected by a configured level: 0-2 ERROR, 3 WARN, 4 INFO,
// 5 DEBUG, anything above 5 INFO.
constexpr Level getLevel(LogLevel l) {
  switch (l) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Level::Error;
    case WarnLevel:
      return Level::Warn;
    case DebugLevel:
      return Level::Debug;
    default:
      return Level::Info;
  }
}
const char* LevelWord(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The `log` section of the process configuration.
struct Config {
  LogLevel Level = InfoLevel;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  std::int64_t MaxAge = 0;        // days; 0: no age limit
  std::int64_t RotationTime = 0;  // read, not used
  std::int64_t RotationSize = 0;  // MiB; 0: 100
  std::uint64_t RotationCount = 0;
  Syslog syslog;
};

// Destination of whole records. Write gets one or more complete lines (each
// with "\n"); a sink that does not batch gets one line per call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view records) = 0;
  // Whether info and debug records may wait a moment and reach the sink
  // together, one write for many lines. Warnings and errors are never held:
  // they go out at once, after whatever waited before them.
  virtual bool Batches() const { return false; }
};

// An attached attribute: text, integer or a JSON value ("data").
struct Attr {
  std::string key;
  std::variant<std::string, std::int64_t, std::shared_ptr<const nlohmann::json>> value;
};

class Backend;
class Logger;
// The attributes attached to a logger, rendered once for its back end's format.
struct AttrSet;

namespace detail {
// The process default logger. Replaced by one atomic store, read by one atomic
// load; a replaced default stays alive for the rest of the process.
extern std::atomic<const Logger*> g_default;
const Logger* InitialDefault();
}  // namespace detail

class Logger {
 public:
  Logger();  // forwards to the plain line logger (stderr, info and above)
  Logger(std::shared_ptr<Backend> b, Syslog s);

  // ---- writing
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Error, f, std::forward<A>(a)...);
  }
  // One ERROR record, then exit status 1 without any shutdown steps.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Emit(Level::Error, f, std::forward<A>(a)...);
    Exit1();
  }
  // Operands in their default form, separated by single spaces.
  template <class... A>
  void Debugln(const A&... a) const {
    Ln(Level::Debug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const {
    Ln(Level::Info, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    Ln(Level::Info, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    Ln(Level::Warn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const {
    Ln(Level::Error, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    Ln(Level::Error, a...);
    Exit1();
  }
  // Derive with the context fields of ctx, then as Debugf/Infof/Warnf/Errorf.
  template <class... A>
  void DebugContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Debug)) WithContext(ctx).Emit(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Info)) WithContext(ctx).Emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Warn)) WithContext(ctx).Emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::Error)) WithContext(ctx).Emit(Level::Error, f, std::forward<A>(a)...);
  }

  // Writes one record with an already formatted message (when enabled).
  void Write(Level l, std::string_view msg) const;

  // ---- deriving
  Logger WithField(std::vector<Attr> attrs) const;
  Logger WithField(std::string key, std::string value) const;
  Logger NewData(const nlohmann::json& data) const;
  Logger WithContext(const Context& ctx) const;

  // ---- level
  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const { return Enabled(getLevel(l)); }
  bool Enabled(Level l) const {
    return static_cast<std::int64_t>(l) >= level_->load(std::memory_order_relaxed);
  }

  const Syslog& syslog() const { return *syslog_; }
  const std::vector<Attr>& attrs() const;

 private:
  template <class... A>
  void Emit(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(l)) return;  // a dropped record is never formatted
    fmt::memory_buffer mb;    // messages up to 500 bytes stay on the stack
    fmt::format_to(fmt::appender(mb), f, std::forward<A>(a)...);
    Write(l, std::string_view(mb.data(), mb.size()));
  }
  template <class... A>
  void Ln(Level l, const A&... a) const {
    if (!Enabled(l)) return;
    fmt::memory_buffer mb;
    bool first = true;
    (AppendOperand(mb, a, first), ...);
    Write(l, std::string_view(mb.data(), mb.size()));
  }
  template <class T>
  static void AppendOperand(fmt::memory_buffer& mb, const T& v, bool& first) {
    if (!first) mb.push_back(' ');
    first = false;
    fmt::format_to(fmt::appender(mb), "{}", v);
  }
  [[noreturn]] static void Exit1();

  std::shared_ptr<Backend> backend_;
  const std::atomic<std::int64_t>* level_;  // the shared level variable, owned by backend_
  std::shared_ptr<const AttrSet> attrs_;
  std::shared_ptr<const Syslog> syslog_;
};

// The current default logger, without copying it (package-level operations).
inline const Logger& DefaultRef() {
  const Logger* p = detail::g_default.load(std::memory_order_acquire);
  if (!p) [[unlikely]]
    p = detail::InitialDefault();
  return *p;
}

// ---- initialisation and the process default logger
// Builds the process logger from cfg and makes it the default. Meant to run
// once: every logger that was the default stays alive (with its sink) for the
// rest of the process, because readers hold plain references to it.
void InitLogger(const Config& cfg);
// Same as InitLogger but writing to `sink` (tests, benchmarks).
void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink);
Logger Default();
void SetLevel(LogLevel l);
// Writes out the info and debug records still waiting in batching sinks.
// Runs at normal exit by itself; FlushAndExit runs it before std::_Exit.
void Flush();
// Ends the process at once with `status` (std::_Exit), after writing out the
// waiting log records and the standard streams' buffers.
[[noreturn]] void FlushAndExit(int status);
inline bool IsLevelEnabled(LogLevel l) {
  return DefaultRef().IsLevelEnabled(l);
}

// The plain line logger of the process: writes "2006/01/02 15:04:05 line"
// (local time) to standard error in one write. Used before the structured
// logger exists (start-up messages, configuration failures).
void PlainPrintln(std::string_view line);

// The context fields of ctx, in record order (getFields).
std::vector<Attr> getFields(const Context& ctx);

// ---- package-level writing on the default logger (no context fields)
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef().Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  DefaultRef().Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef().Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef().Errorf(f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  DefaultRef().Fatalf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorln(const A&... a) {
  DefaultRef().Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  DefaultRef().Fatalln(a...);
}
inline Logger WithContext(const Context& ctx) {
  return DefaultRef().WithContext(ctx);
}

// ---- context keys: setters and readers
inline Context NewModuleContext(const Context& c, std::string v) {
  return c.WithModule(std::move(v));
}
inline Context NewTableContext(const Context& c, std::string v) {
  return c.WithTable(std::move(v));
}
inline Context NewGroupContext(const Context& c, std::string v) {
  return c.WithGroup(std::move(v));
}
inline Context NewSuggestContext(const Context& c, std::string v) {
  return c.WithSuggest(std::move(v));
}
inline Context NewFocusContext(const Context& c, Focus v) {
  return c.WithFocus(v);
}
inline Context NewTableDataContext(const Context& c, std::string v) {
  return c.WithTableData(std::move(v));
}
inline Context NewDetailContext(const Context& c, std::string v) {
  return c.WithDetail(std::move(v));
}
// table = tableId, tableData = deviceId, module = module.
Context NewTDMContext(const Context& c, std::string tableId, std::string deviceId,
                      std::string module);
std::string FromModuleContext(const Context& c);
std::string FromTableContext(const Context& c);
std::string FromGroupContext(const Context& c);
std::string FromSuggestContext(const Context& c);
Focus FromFocusContext(const Context& c);
std::string FromTableDataContext(const Context& c);
std::string FromDetailContext(const Context& c);
std::string FromServiceContext(const Context& c);  // falls back to Default().syslog().ServiceName
std::string FromProjectContext(const Context& c);  // falls back to Default().syslog().ProjectId

// An error that carries advice for the operator. Its message is ERR's (empty
// when absent); it exposes no wrapped cause.
struct LogError : ErrorPayload {
  std::string Suggest;
  Focus focus = 0;
  std::optional<Error> ERR;
};
// A LogError error with Suggest = suggest, Focus = FocusNotice and ERR = err
// annotated with the call stack here. An absent err stays absent (nullopt).
std::optional<Error> NewErrorFocusNotice(
    std::string suggest, std::optional<Error> err,
    std::source_location loc = std::source_location::current());
// detail = err's message; when err itself is a LogError also suggest and focus.
Context NewErrorContext(const Context& c, const std::optional<Error>& err);
inline Context NewErrorContext(const Context& c, const Error& err) {
  return NewErrorContext(c, std::optional<Error>(err));
}

}  // namespace hj::log
