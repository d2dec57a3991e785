// Request context: immutable and cheap to copy. Carries cancellation, an
// optional deadline, the structured-log fields and a few named values.
// Every operation that can log or be cancelled takes one first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace hj {

// How prominently the platform should show an error; 0 and below: no focus.
using Focus = std::int64_t;
inline constexpr Focus FocusNotice = 1;

// The log fields a context can carry. Empty strings produce no record field.
// `service` and `project` are optional because their readers fall back to the
// process logger's identity only when no value is attached at all.
struct LogFields {
  std::string traceId;
  std::string userId;
  std::string tag;
  std::optional<Error> stack;
  std::optional<std::string> service;
  std::string module;
  std::optional<std::string> project;
  std::string table;
  std::string group;
  std::string suggest;
  Focus focus = 0;
  std::string tableData;
  std::string flow;
  std::string detail;
};

class Context;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

// A function registered with Context::OnCancel. Destroying the hook (or
// Stop) withdraws it: once that returns, the function is not running and
// will not run. Move-only.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept = default;
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Stop(); }

  void Stop();

  struct State;

 private:
  friend class Context;
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // An empty context: never cancelled, no deadline, no fields.
  Context();
  static Context Background() { return Context(); }

  // ---- cancellation and deadline
  // A child that is cancelled by the returned function or when this context is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at `deadline` (the earlier of it and this context's).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  // A child with this context's fields and values but no cancellation or deadline.
  Context WithoutCancel() const;

  std::optional<Clock::time_point> Deadline() const;
  // Cancelled, or the deadline has passed.
  bool Done() const;
  // Ok while not done; otherwise "context canceled" or "context deadline exceeded".
  Status Err() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Runs `f` once when this context is cancelled (by its cancel function or
  // an ancestor's), on the cancelling thread, or at once on this thread when
  // it already is. The deadline passing does not run it. `f` must not block.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> f) const;

  // ---- log fields (setters attach unconditionally, also empty texts)
  const LogFields& Fields() const { return *fields_; }
  Context WithModule(std::string v) const;
  Context WithTable(std::string v) const;
  Context WithGroup(std::string v) const;
  Context WithSuggest(std::string v) const;
  Context WithFocus(Focus v) const;
  Context WithTableData(std::string v) const;
  Context WithDetail(std::string v) const;
  Context WithService(std::string v) const;
  Context WithProject(std::string v) const;
  Context WithTraceID(std::string v) const;
  Context WithUserID(std::string v) const;
  Context WithTag(std::string v) const;
  Context WithFlow(std::string v) const;
  Context WithStack(Error e) const;
  // Replaces all log fields at once.
  Context WithFields(LogFields f) const;

  // ---- named text values (e.g. the AMQP exchange of a publication)
  Context WithValue(std::string key, std::string value) const;
  // The value under `key`, or nullopt when none is attached.
  std::optional<std::string> Value(const std::string& key) const;

  struct CancelState;

 private:
  template <class F>
  Context Edit(F&& f) const;

  std::shared_ptr<const LogFields> fields_;
  std::shared_ptr<const std::map<std::string, std::string>> values_;
  std::shared_ptr<CancelState> cancel_;  // null: never cancelled
};

}  // namespace hj
