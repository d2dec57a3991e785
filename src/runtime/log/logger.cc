/*
 * Turns log calls into JSON, text or plain lines and hands them to a sink. A Logger is a cheap
 * handle: it shares a Backend, which owns format, level and sink, and an immutable set of
 * attributes already rendered in that back end's format. A record is built in a thread's scratch
 * buffer without a lock; then, if the sink batches, debug and info records wait briefly for a
 * flusher thread, while warnings and errors push out what is waiting and themselves. The default
 * logger is published through one atomic pointer. Since batches live in memory, an exit that skips
 * the exit handlers has to go through FlushAndExit.
 */
#include "runtime/log/logger.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/thread_scratch.h"
#include "runtime/log/record_format.h"
#include "runtime/log/rotating_file.h"

// Present only in a build instrumented for profile-guided optimisation; a
// weak reference, so that every build compiles the same code (the optimised
// build's profile must match the instrumented one's).
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace hj::log {

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumeration; the switch has no default case.
  return "INFO";
}

namespace {

// Writes to a descriptor it does not own: nothing here closes it. The batches flag tells Backend
// whether records may be held back before they reach Write.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd, bool batches = true) : fd_(fd), batches_(batches) {}
  void Write(std::string_view r) override {
    // write may accept only part of the data, so the rest is offered again until nothing is left.
    while (!r.empty()) {
      ssize_t n = ::write(fd_, r.data(), r.size());
      if (n <= 0) return;  // writer errors are dropped
      r.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool Batches() const override { return batches_; }

 private:
  int fd_;
  bool batches_;
};

enum class Format { Json, Text, Plain };

// The record buffer of a thread (a nested record, from a sink that logs,
// gets a buffer of its own instead of clobbering the outer one).
struct RecordBuffer {
  std::string s;
  void Reset() { s.clear(); }
  void Trim() {
    // clear() keeps the capacity, so after a record that grew the buffer beyond 1 MiB the memory
    // is given back by swapping with an empty string.
    if (s.capacity() > (1u << 20)) std::string().swap(s);
  }
};

void AppendInt(std::string& out, std::int64_t v) {
  // The longest value, the minimum of int64, takes 20 characters, so to_chars cannot run out of
  // room.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// A "data" value as JSON: object keys ascending, floats in their shortest
// exact form, strings with the record's escaping. False on NaN/infinity.
bool AppendJsonValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Recurses through arrays and objects. A false from any depth stops the walk at once and leaves
  // a half-written value in out, which the caller has to discard.
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return true;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case T::number_integer:
      AppendInt(out, v.get<std::int64_t>());
      return true;
    case T::number_unsigned: {
      char b[24];
      // Kept apart from the signed case because values above the int64 maximum would not survive
      // AppendInt.
      auto r = std::to_chars(b, b + sizeof b, v.get<std::uint64_t>());
      out.append(b, r.ptr);
      return true;
    }
    case T::number_float:
      return json::AppendFloat64(out, v.get<double>());
    case T::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      return true;
    case T::binary:
      // JSON has no form for binary data, so the value is dropped but its key or array position
      // stays.
      out += "null";
      return true;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!AppendJsonValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map: keys ascending
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        if (!AppendJsonValue(out, e)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// A null pointer gives "null". A value that cannot be written, such as one holding NaN, is
// replaced as a whole by an error string, so the record remains valid JSON.
std::string DataJson(const std::shared_ptr<const nlohmann::json>& j) {
  std::string s;
  if (!AppendJsonValue(s, j ? *j : nlohmann::json())) {
    s.clear();
    AppendJsonString(s, "!ERROR:json: unsupported value");
  }
  return s;
}

}  // namespace

// Shared by copies of a logger and not changed once a logger holds it. The rendered text fits one
// back end only, since it is in that back end's format; each record just appends it.
struct AttrSet {
  std::vector<Attr> list;
  std::string rendered;  // JSON: `,"k":v` per attribute; text: ` k=v`
};

// The shared end of a family of loggers. mu_ guards the batch and the sink; the level is atomic
// and read without it. With a sink that batches, the back end is also listed in a process-wide
// registry so that the free function Flush can reach it.
class Backend {
 public:
  Backend(std::shared_ptr<Sink> sink, Format f, Level lvl, bool fixed)
      : format_(f), fixed_(fixed), sink_(std::move(sink)) {
    level_.store(static_cast<std::int64_t>(lvl));
    // Registered here, never under mu_: Flush takes the registry's lock
    // first and then each back end's.
    if (batches_) Register(this);
  }

  // Loggers keep this pointer beside their shared ownership of the back end, which keeps it valid,
  // and so a level change reaches them all.
  const std::atomic<std::int64_t>* level() const { return &level_; }
  void SetLevel(Level l) {
    if (!fixed_) level_.store(static_cast<std::int64_t>(l));
  }

  // Appends one attribute in this back end's format.
  void Render(std::string& out, const Attr& a) const {
    // An attribute table=T1 becomes `,"table":"T1"` in JSON and ` table=T1` otherwise. The leading
    // separator lets the text follow the message directly.
    if (format_ == Format::Json) {
      out += ',';
      AppendJsonString(out, a.key);
      out += ':';
      if (auto* s = std::get_if<std::string>(&a.value)) {
        AppendJsonString(out, *s);
      } else if (auto* i = std::get_if<std::int64_t>(&a.value)) {
        AppendInt(out, *i);
      } else {
        out += DataJson(std::get<std::shared_ptr<const nlohmann::json>>(a.value));
      }
      return;
    }
    out += ' ';
    AppendTextValue(out, a.key);
    out += '=';
    if (auto* s = std::get_if<std::string>(&a.value)) {
      AppendTextValue(out, *s);
    } else if (auto* i = std::get_if<std::int64_t>(&a.value)) {
      AppendInt(out, *i);
    } else {
      // The data is first turned into JSON and then treated as one text value.
      AppendTextValue(out, DataJson(std::get<std::shared_ptr<const nlohmann::json>>(a.value)));
    }
  }

  // Formats the complete record before Put takes the lock, so threads hold each other up only for
  // the append or the write. The time is read before the lock too, so records of different threads
  // may land slightly out of time order.
  void Write(Level l, std::string_view msg, const AttrSet& attrs) {
    ThreadScratch<RecordBuffer> lease;
    std::string& buf = lease.get().s;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const LocalSecond& sec = LocalSecondOf(ts.tv_sec);
    if (format_ == Format::Json) {
      buf.reserve(64 + msg.size() + attrs.rendered.size());
      buf.append("{\"time\":\"", 9);
      AppendTimeJson(buf, sec, ts.tv_nsec);
      buf.append("\",\"level\":\"", 11);
      buf += LevelWord(l);
      buf.append("\",\"msg\":", 8);
      AppendJsonString(buf, msg);
      buf += attrs.rendered;
      buf.append("}\n", 2);
    } else if (format_ == Format::Text) {
      buf.append("time=", 5);
      AppendTimeText(buf, sec, ts.tv_nsec);
      buf.append(" level=", 7);
      buf += LevelWord(l);
      buf.append(" msg=", 5);
      AppendTextValue(buf, msg);
      buf += attrs.rendered;
      buf += '\n';
    } else {
      // The plain line logger: "2006/01/02 15:04:05 message".
      buf.append(sec.plain, sizeof sec.plain);
      buf += ' ';
      buf += msg;
      buf += attrs.rendered;
      // A message that brings its own line end does not get a second one. buf cannot be empty here
      // because the date prefix is already in it.
      if (buf.back() != '\n') buf += '\n';
    }
    Put(l, buf);
  }

  // Writes out the records waiting for the next batch.
  void Flush() {
    std::lock_guard lk(mu_);
    WritePendingLocked();
  }

  ~Backend() {
    // Done first: the free Flush holds the registry lock while it uses back ends, so this waits
    // for a running Flush and hides the object from later ones.
    if (batches_) Unregister(this);
    {
      std::lock_guard lk(mu_);
      // Set under mu_, so the flusher cannot miss it between checking its condition and going to
      // sleep.
      stop_ = true;
      WritePendingLocked();
    }
    cv_.notify_all();
    // The thread uses this object's members, so it must end before they are destroyed. It exists
    // only if a batch was ever started.
    if (flusher_.joinable()) flusher_.join();
  }

 private:
  // How long an info or debug record may wait for others, and how much may
  // wait: a connection opening and closing logs four lines, and one write per
  // line (with the lock held across it) was a good part of what a short
  // connection cost.
  static constexpr std::chrono::milliseconds kBatchWait{50};
  // Limit for holding records back. A record that would exceed it is still appended whole and
  // written with the batch.
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  // Chooses between holding a record back and writing it now, keeping the order in which records
  // took the lock.
  void Put(Level l, std::string_view rec) {
    std::unique_lock lk(mu_);
    if (!batches_) {
      sink_->Write(rec);
      return;
    }
    // With 65000 bytes waiting, a 1000-byte info record would make 66000, above the limit of
    // 65536, so it takes the path of a warning: append, then write everything at once.
    if (l < Level::Warn && pending_.size() + rec.size() <= kBatchBytes) {
      const bool first = pending_.empty();
      pending_.append(rec);
      // Only the record that opens a batch wakes the flusher; later ones ride along with the wait
      // already running.
      if (!first) return;
      // Started under mu_, so two first records cannot create two threads. A back end that logs
      // only warnings and errors never starts one.
      if (!flusher_.joinable()) flusher_ = std::thread([this] { FlushLoop(); });
      // Unlocked before the notify, so the woken thread does not run straight into a held lock.
      lk.unlock();
      cv_.notify_one();
      return;
    }
    // With nothing waiting, the record goes to the sink without a copy through the batch.
    if (pending_.empty()) {
      sink_->Write(rec);
      return;
    }
    // Appended behind the waiting records, so a warning does not overtake the info lines that led
    // up to it.
    pending_.append(rec);
    WritePendingLocked();
  }

  // The caller holds mu_. The string keeps its capacity for the next batch unless a large record
  // pushed it above 256 KiB.
  void WritePendingLocked() {
    if (pending_.empty()) return;
    sink_->Write(pending_);
    pending_.clear();
    if (pending_.capacity() > 4 * kBatchBytes) std::string().swap(pending_);
  }

  void FlushLoop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      // Sleeps without a timeout while there is nothing to write, so an idle process is not woken.
      cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      // Gives the batch its 50 ms to grow. The condition is stop_ alone, so new records do not
      // shorten the wait but the destructor does. If a warning emptied the batch meanwhile, the
      // write below finds nothing and returns.
      cv_.wait_for(lk, kBatchWait, [&] { return stop_; });
      WritePendingLocked();
    }
  }

  // Allocated and never freed, like the list below, so that both remain usable in exit handlers
  // and in destructors of static objects, whatever their order.
  static std::mutex& LiveMu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<Backend*>& Live() {
    static auto* v = new std::vector<Backend*>;
    return *v;
  }
  static void Register(Backend* b) {
    // The static initialiser runs once per process, so one exit handler covers all back ends. It
    // writes out batches on a normal exit.
    static const bool atExit = [] { return std::atexit([] { hj::log::Flush(); }) == 0; }();
    (void)atExit;
    std::lock_guard lk(LiveMu());
    Live().push_back(b);
  }
  static void Unregister(Backend* b) {
    std::lock_guard lk(LiveMu());
    std::erase(Live(), b);
  }

  friend void hj::log::Flush();

  Format format_;
  bool fixed_;  // the plain line logger ignores SetLevel
  std::atomic<std::int64_t> level_{0};
  std::shared_ptr<Sink> sink_;
  // Reads sink_, so it must stay declared after it: members are initialised in declaration order.
  bool batches_ = sink_ && sink_->Batches();
  std::mutex mu_;  // one whole record at a time; the batch
  std::condition_variable cv_;
  std::string pending_;  // info and debug records waiting for the flusher
  bool stop_ = false;
  std::thread flusher_;  // started with the first batch
};

// Holding the registry lock throughout keeps each back end alive while it is flushed, because its
// destructor must unregister first. The lock order is registry, then back end.
void Flush() {
  std::lock_guard lk(Backend::LiveMu());
  for (Backend* b : Backend::Live()) b->Flush();
}

namespace detail {
// Null until a logger is published or InitialDefault installs the plain one.
std::atomic<const Logger*> g_default{nullptr};
}  // namespace detail

namespace {

// Serves loggers made without a configuration. Its sink does not batch, so each line is written to
// standard error before the call returns and no flusher thread exists. The level is fixed at Info.
const std::shared_ptr<Backend>& PlainBackend() {
  static const auto* b = new std::shared_ptr<Backend>(std::make_shared<Backend>(
      std::make_shared<FdSink>(2, false), Format::Plain, Level::Info, true));
  return *b;
}
const std::shared_ptr<const AttrSet>& NoAttrs() {
  static const auto* a = new std::shared_ptr<const AttrSet>(std::make_shared<const AttrSet>());
  return *a;
}
const std::shared_ptr<const Syslog>& NoSyslog() {
  static const auto* s = new std::shared_ptr<const Syslog>(std::make_shared<const Syslog>());
  return *s;
}

// Every logger that was ever the default stays alive: readers hold plain
// references obtained by one atomic load. InitLogger runs once per process
// (tests initialise a few times), so this does not grow at run time.
std::mutex& RegistryMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::unique_ptr<const Logger>>& Registry() {
  static auto* r = new std::vector<std::unique_ptr<const Logger>>;
  return *r;
}

void Publish(std::unique_ptr<const Logger> l) {
  std::lock_guard lk(RegistryMu());
  Registry().push_back(std::move(l));
  // The release store makes the finished logger visible to a reader that loads the pointer with
  // acquire. Growth of the vector moves only the owning pointers, so the address stays valid.
  detail::g_default.store(Registry().back().get(), std::memory_order_release);
}

}  // namespace

const Logger* detail::InitialDefault() {
  static const Logger* const plain = [] {
    std::lock_guard lk(RegistryMu());
    Registry().push_back(std::make_unique<const Logger>());
    return Registry().back().get();
  }();
  const Logger* expected = nullptr;
  // Replaces only null. If Publish stored a configured logger in the meantime, the exchange fails
  // and the load below returns that one.
  g_default.compare_exchange_strong(expected, plain, std::memory_order_acq_rel);
  return g_default.load(std::memory_order_acquire);
}

Logger::Logger()
    : backend_(PlainBackend()), level_(backend_->level()), attrs_(NoAttrs()), syslog_(NoSyslog()) {}

Logger::Logger(std::shared_ptr<Backend> b, Syslog s)
    : backend_(std::move(b)),
      level_(backend_->level()),
      attrs_(NoAttrs()),
      syslog_(std::make_shared<const Syslog>(std::move(s))) {}

const std::vector<Attr>& Logger::attrs() const {
  return attrs_->list;
}

// The level is checked here once more, so a direct call below the threshold costs no formatting.
void Logger::Write(Level l, std::string_view msg) const {
  if (!Enabled(l)) return;
  backend_->Write(l, msg, *attrs_);
}

// Const because the level belongs to the back end, not to this handle: loggers derived from the
// same one change with it.
void Logger::SetLevel(LogLevel l) const {
  backend_->SetLevel(getLevel(l));
}

void Logger::Exit1() {
  FlushAndExit(1);
}

void FlushAndExit(int status) {
  // Batches first, then the stdio buffers: _Exit runs neither the exit handlers nor the stdio
  // cleanup, so whatever still waits would be lost.
  Flush();
  std::fflush(nullptr);
  // _Exit skips the exit handlers that write an instrumented build's profile.
  if (__gcov_dump) __gcov_dump();
  std::_Exit(status);
}

// Copies the existing attributes with their rendered text and renders only the new ones, so the
// cost is paid here and not per record. The logger it is called on stays unchanged. A repeated key
// is not replaced: both entries appear.
Logger Logger::WithField(std::vector<Attr> attrs) const {
  auto set = std::make_shared<AttrSet>();
  set->list.reserve(attrs_->list.size() + attrs.size());
  set->list = attrs_->list;
  set->rendered.reserve(attrs_->rendered.size() + 24 * attrs.size());
  set->rendered = attrs_->rendered;
  for (auto& a : attrs) {
    // Must come before the move below, which takes the key and value out of a.
    backend_->Render(set->rendered, a);
    set->list.push_back(std::move(a));
  }
  Logger c = *this;
  c.attrs_ = std::move(set);
  return c;
}

Logger Logger::WithField(std::string key, std::string value) const {
  std::vector<Attr> v;
  v.push_back(Attr{std::move(key), std::move(value)});
  return WithField(std::move(v));
}

Logger Logger::NewData(const nlohmann::json& data) const {
  std::vector<Attr> v;
  // Holds a copy of its own, so the caller may change or destroy its value afterwards.
  v.push_back(Attr{"data", std::make_shared<const nlohmann::json>(data)});
  return WithField(std::move(v));
}

Logger Logger::WithContext(const Context& ctx) const {
  return WithField(getFields(ctx));
}

// The order of the calls is the order of the fields in the record. Empty strings are left out, so
// a bare context adds little or nothing.
std::vector<Attr> getFields(const Context& ctx) {
  const LogFields& f = ctx.Fields();
  std::vector<Attr> out;
  out.reserve(10);
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.push_back(Attr{k, v});
  };
  add("trace_id", f.traceId);
  add("user_id", f.userId);
  add("tag", f.tag);
  if (f.stack) out.push_back(Attr{"stack", f.stack->Detailed()});
  // No tracing span is ever attached in this system: no "traceId"/"spanId".
  const Syslog& id = DefaultRef().syslog();
  // A service set in the context wins even when it is empty, and then neither logType nor service
  // is written. Only an unset one falls back to the default logger's identity; the project follows
  // the same fallback.
  const std::string& service = f.service ? *f.service : id.ServiceName;
  if (!service.empty()) {
    out.push_back(Attr{"logType", std::string("__syslog__")});
    out.push_back(Attr{"service", service});
  }
  add("module", f.module);
  add("projectId", f.project ? *f.project : id.ProjectId);
  add("table", f.table);
  add("group", f.group);
  add("suggest", f.suggest);
  // Zero counts as unset and is left out.
  if (f.focus > 0) out.push_back(Attr{"focus", static_cast<std::int64_t>(f.focus)});
  add("tableData", f.tableData);
  add("flow", f.flow);
  add("detail", f.detail);
  return out;
}

void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink) {
  // Anything other than exactly "json" selects the text format.
  Format f = cfg.Format == "json" ? Format::Json : Format::Text;
  auto b = std::make_shared<Backend>(std::move(sink), f, getLevel(cfg.Level), false);
  // Loggers obtained earlier keep their old back end; only later lookups of the default see this
  // one.
  Publish(std::make_unique<const Logger>(std::move(b), cfg.syslog));
}

void InitLogger(const Config& cfg) {
  std::shared_ptr<Sink> sink;
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    sink = NewRotatingFileSink(cfg);
  } else if (cfg.Output == "stderr") {
    sink = std::make_shared<FdSink>(2);
  } else {
    // Also taken for "file" without a file name, so records then go to standard output.
    sink = std::make_shared<FdSink>(1);
  }
  InitLoggerWithSink(cfg, std::move(sink));
}

Logger Default() {
  return DefaultRef();
}
void SetLevel(LogLevel l) {
  DefaultRef().SetLevel(l);
}

void PlainPrintln(std::string_view line) {
  // Error passes the plain back end's fixed Info level. The level word is not part of that format,
  // so it does not show in the line.
  Logger().Write(Level::Error, line);
}

Context NewTDMContext(const Context& c, std::string tableId, std::string deviceId,
                      std::string module) {
  // Works on a copy, so c keeps its fields. The three values are replaced even by empty strings;
  // the device goes into tableData.
  LogFields f = c.Fields();
  f.table = std::move(tableId);
  f.tableData = std::move(deviceId);
  f.module = std::move(module);
  return c.WithFields(std::move(f));
}

std::string FromModuleContext(const Context& c) {
  return c.Fields().module;
}
std::string FromTableContext(const Context& c) {
  return c.Fields().table;
}
std::string FromGroupContext(const Context& c) {
  return c.Fields().group;
}
std::string FromSuggestContext(const Context& c) {
  return c.Fields().suggest;
}
Focus FromFocusContext(const Context& c) {
  return c.Fields().focus;
}
std::string FromTableDataContext(const Context& c) {
  return c.Fields().tableData;
}
std::string FromDetailContext(const Context& c) {
  return c.Fields().detail;
}
std::string FromServiceContext(const Context& c) {
  // The same fallback as in getFields, so callers see the service that a record would carry.
  if (c.Fields().service) return *c.Fields().service;
  return DefaultRef().syslog().ServiceName;
}
std::string FromProjectContext(const Context& c) {
  if (c.Fields().project) return *c.Fields().project;
  return DefaultRef().syslog().ProjectId;
}

std::optional<Error> NewErrorFocusNotice(std::string suggest, std::optional<Error> err,
                                         std::source_location loc) {
  // No error stays no error, so a result can be passed through without a check first.
  if (!err) return std::nullopt;
  auto p = std::make_shared<LogError>();
  p->Suggest = std::move(suggest);
  p->focus = FocusNotice;
  p->ERR = err->WithStack(loc);
  // The outer error repeats the text of the original, while the payload carries the error itself
  // together with the suggestion and the focus.
  std::string msg = err->message();
  // No cause is attached: a LogError exposes no wrapped error to inspection.
  return Error::WithPayload(std::move(msg), std::move(p), nullptr, loc);
}

Context NewErrorContext(const Context& c, const std::optional<Error>& err) {
  if (!err) return c;
  LogFields f = c.Fields();
  f.detail = err->message();
  // Suggestion and focus change only for an error with a LogError payload, such as one from
  // NewErrorFocusNotice. For other errors the values already in the context remain, and only the
  // detail is replaced.
  if (auto* le = err->As<LogError>()) {
    f.suggest = le->Suggest;
    f.focus = le->focus;
  }
  return c.WithFields(std::move(f));
}

}  // namespace hj::log
