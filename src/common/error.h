// Error values and the result type. Errors travel as values: a message for
// people, an optional wrapped cause that stays inspectable, and where it was
// raised. Library exceptions are turned into errors at task boundaries.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace hj {

// Extra typed data an error may carry (e.g. operator advice). Looked up with
// Error::As<T>() on the error itself or Error::Find<T>() through the causes.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // A new error with `message`, raised at `loc`.
  explicit Error(std::string message, std::source_location loc = std::source_location::current());

  // Go-style "%w": the text is `format` with the first "%w" replaced by the
  // cause's text (appended after ": " when `format` has no "%w").
  static Error Wrap(std::string_view format, const Error& cause,
                    std::source_location loc = std::source_location::current());

  // An error carrying `payload`; its text is `message`.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           const Error* cause = nullptr,
                           std::source_location loc = std::source_location::current());

  // Same text and cause, with the call stack at `loc` recorded for the
  // extended printed form.
  Error WithStack(std::source_location loc = std::source_location::current()) const;

  const std::string& message() const { return d_->message; }
  const std::string& what() const { return d_->message; }
  const Error* cause() const { return d_->cause.get(); }
  const char* file() const { return d_->file; }
  unsigned line() const { return d_->line; }
  const std::string& stack() const { return d_->stack; }

  // "message" followed by where it was raised and the recorded stack, one per
  // line, then the causes' extended forms (the "%+v" form).
  std::string Detailed() const;

  // Payload of exactly this error (not of its causes), or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(d_->payload.get());
  }
  // First payload of type T on this error or any cause.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e; e = e->cause())
      if (auto* p = e->As<T>()) return p;
    return nullptr;
  }
  // Whether `target` is this error or one of its causes (identity, like a
  // sentinel comparison).
  bool Is(const Error& target) const;
  bool SameAs(const Error& o) const { return d_ == o.d_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Error> cause;
    const char* file = "";
    unsigned line = 0;
    std::string stack;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// Turns the exception in flight (call from a catch block) into an Error.
Error ErrorFromCurrentException(std::source_location loc = std::source_location::current());

template <class T>
class [[nodiscard]] Result;

// Result without a value: success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design
  Status(std::nullopt_t) {}                // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  const std::optional<Error>& err() const { return err_; }
  static Status Ok() { return Status(); }

 private:
  std::optional<Error> err_;
};

inline Status OkStatus() {
  return Status();
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Status>)
      Result(U&& u)
      : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace hj

#define HJ_CONCAT_INNER(a, b) a##b
#define HJ_CONCAT(a, b) HJ_CONCAT_INNER(a, b)

// Returns the error of a Status/Result expression from the enclosing function.
#define HJ_RETURN_IF_ERROR(expr)                                  \
  do {                                                            \
    auto&& hj_status_ = (expr);                                   \
    if (!hj_status_.ok()) return ::hj::Error(hj_status_.error()); \
  } while (0)

// HJ_ASSIGN_OR_RETURN(auto x, ResultExpr()): binds the value or returns the error.
#define HJ_ASSIGN_OR_RETURN(lhs, expr) \
  HJ_ASSIGN_OR_RETURN_IMPL(HJ_CONCAT(hj_result_, __LINE__), lhs, expr)
#define HJ_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return ::hj::Error(tmp.error()); \
  lhs = std::move(tmp).value()
