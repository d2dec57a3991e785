// The one JSON writer used for everything the system emits. Conventions:
// compact; record members in the order the caller writes them; map keys in
// ascending byte order (callers iterate sorted maps); "<", ">", "&" escaped as
// \u003c \u003e \u0026 (also U+2028/U+2029), invalid UTF-8 replaced by U+FFFD;
// floats in the shortest form that reads back exactly, exponent form below 1e-6
// and from 1e21 (1e-7, 1e+21); NaN and infinities are not writable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace hj::json {

// Appends the float forms to `out`; false for NaN/Inf (nothing appended).
bool AppendFloat64(std::string& out, double v);
bool AppendFloat32(std::string& out, float v);
// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // Member name inside an object; the value call follows.
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Float64(double v);  // sets the error on NaN/Inf and writes null
  Writer& Float32(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // A complete, already valid JSON text.
  Writer& Raw(std::string_view json);
  // A dynamic JSON value (object keys come out in ascending byte order; a
  // RawJson value is written as the text it carries).
  Writer& Value(const nlohmann::json& v);

  // First unwritable value met ("json: unsupported value: NaN"), if any.
  const std::optional<Error>& error() const { return err_; }

 private:
  void Sep();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  std::optional<Error> err_;
};

// A dynamic value that carries an already written JSON text (its members in
// the order they were written), for results whose member order matters. The
// text must be valid JSON; the writer emits it unchanged.
nlohmann::json RawJson(std::string_view text);
inline constexpr std::uint8_t kRawJsonSubtype = 0x4A;

// Serialises a dynamic value with the conventions above.
Result<std::string> Marshal(const nlohmann::json& v);

}  // namespace hj::json
