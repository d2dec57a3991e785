/*
 * Builds immutable error records behind a shared pointer. Copying an Error shares its record,
 * while Wrap, WithPayload and WithStack make a new one; a cause is held as a shared copy, which
 * forms the chain that Detailed and Is walk. Identity is the record's address, not its text.
 */
#include "common/error.h"

#include <exception>
#include <stdexcept>

namespace hj {

namespace {
std::string Where(const char* file, unsigned line) {
  std::string s = file ? file : "";
  s += ':';
  s += std::to_string(line);
  return s;
}
}  // namespace

Error::Error(std::string message, std::source_location loc)
    : d_(std::make_shared<const Data>(
          Data{std::move(message), nullptr, loc.file_name(), loc.line(), {}, nullptr})) {}

// With the cause "no file", the formats "open: %w" and "open" both give "open: no file", and an
// empty format gives the cause's text alone. A second "%w" stays as written.
Error Error::Wrap(std::string_view format, const Error& cause, std::source_location loc) {
  std::string text;
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text.assign(format);
    if (!text.empty()) text += ": ";
    text += cause.message();
  } else {
    text.assign(format.substr(0, pos));
    text += cause.message();
    text.append(format.substr(pos + 2));
  }
  return Error(std::make_shared<const Data>(Data{std::move(text),
                                                 std::make_shared<const Error>(cause),
                                                 loc.file_name(),
                                                 loc.line(),
                                                 {},
                                                 nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         const Error* cause, std::source_location loc) {
  return Error(
      std::make_shared<const Data>(Data{std::move(message),
                                        cause ? std::make_shared<const Error>(*cause) : nullptr,
                                        loc.file_name(),
                                        loc.line(),
                                        {},
                                        std::move(payload)}));
}

// The result is a new record, so comparing it with the original by Is or SameAs gives false. The
// recorded stack is one frame, the one `loc` names; `file` and `line` keep the place of raising.
Error Error::WithStack(std::source_location loc) const {
  Data d = *d_;
  d.stack = std::string(loc.function_name()) + "\n\t" + Where(loc.file_name(), loc.line());
  return Error(std::make_shared<const Data>(std::move(d)));
}

std::string Error::Detailed() const {
  std::string out = d_->message;
  out += "\n\t";
  out += Where(d_->file, d_->line);
  if (!d_->stack.empty()) {
    out += '\n';
    out += d_->stack;
  }
  if (d_->cause) {
    out += "\ncaused by: ";
    out += d_->cause->Detailed();
  }
  return out;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->d_ == target.d_) return true;
  return false;
}

// With no exception in flight, `throw;` terminates the program. `loc` is the place of this call,
// not of the original throw.
Error ErrorFromCurrentException(std::source_location loc) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what(), loc);
  } catch (...) {
    return Error("unknown exception", loc);
  }
}

}  // namespace hj
