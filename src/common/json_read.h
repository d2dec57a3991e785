// Reading JSON into records, the way the platform's documents are meant to be
// read: member names match exactly, or without regard to letter case when no
// member has the exact name; every matching member is applied in document
// order (so of two occurrences the last wins, and a wrong-typed one fails the
// decode); unknown members are ignored whatever they hold; null or missing
// members leave the target unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace hj::json {

// A JSON value as read by Parse. Objects keep their members in document
// order, a name given twice included, so that the readers below can apply
// them in order.
using Value = nlohmann::ordered_json;

// Parses `text` as one JSON document. Beyond the strict grammar's values it
// takes what a record decoder must take: a lone UTF-16 surrogate escape and
// bytes of a string that are not well-formed UTF-8 become U+FFFD; a number
// beyond the range of a double is kept (see IsBigNumber) and fails only when
// it is read. Syntax errors, trailing data and nesting deeper than
// kMaxDepth fail.
Result<Value> Parse(std::string_view text);
inline constexpr int kMaxDepth = 1000;

// True for a number too large for a double; its text is kept and any read of
// it fails ("cannot unmarshal number 1e400 ...").
bool IsBigNumber(const Value& v);

// The member of object `obj` that a reader of `name` ends with: the last one
// named exactly `name`, else the last one equal to it without regard to ASCII
// letter case; null if none.
const Value* Member(const Value& obj, std::string_view name);

// Calls `f(member value)` for every member of object `obj` that a reader of
// `name` applies, in document order: those named exactly `name`, or, when
// there is none, those equal to it without regard to ASCII letter case. Stops
// at the first error `f` returns.
template <class F>
Status ForEachMember(const Value& obj, std::string_view name, F&& f);

// Name of a JSON value's type as used in decode errors ("string", "number", ...).
const char* TypeName(const Value& v);

// Error "json: cannot unmarshal <type> into field <field> of type <want>".
Error TypeError(const Value& v, std::string_view field, std::string_view want);

// Decoders of one value (not null). Numbers into integers must be whole and in range.
Status Decode(const Value& v, std::string_view field, std::string& out);
Status Decode(const Value& v, std::string_view field, bool& out);
Status Decode(const Value& v, std::string_view field, double& out);
Status Decode(const Value& v, std::string_view field, float& out);
Status DecodeInt(const Value& v, std::string_view field, std::int64_t lo, std::uint64_t hi,
                 std::int64_t& i, std::uint64_t& u, bool& neg);
// Any JSON value, as a plain document: of a member given twice the last is
// kept; a number beyond the range of a double fails.
Status Decode(const Value& v, std::string_view field, nlohmann::json& out);
// `v` as a plain document, as the decoder above.
Result<nlohmann::json> ToPlain(const Value& v, std::string_view field = "");

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    Decode(const Value& v, std::string_view field, T& out) {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool neg = false;
  auto st = DecodeInt(v, field, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()), i, u, neg);
  if (!st.ok()) return st;
  out = neg ? static_cast<T>(i) : static_cast<T>(u);
  return OkStatus();
}

template <class T>
Status Decode(const Value& v, std::string_view field, std::optional<T>& out) {
  if (v.is_null()) return OkStatus();
  T t{};
  if (out) t = *out;
  auto st = Decode(v, field, t);
  if (!st.ok()) return st;
  out = std::move(t);
  return OkStatus();
}

// A list is replaced as a whole; null elements are zero values.
template <class T>
Status Decode(const Value& v, std::string_view field, std::vector<T>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return TypeError(v, field, "array");
  std::vector<T> res;
  res.reserve(v.size());
  for (const auto& e : v) {
    T t{};
    if (!e.is_null()) {
      auto st = Decode(e, field, t);
      if (!st.ok()) return st;
    }
    res.push_back(std::move(t));
  }
  out = std::move(res);
  return OkStatus();
}

// A map gains the object's members; of a name given twice the last wins.
template <class T>
Status Decode(const Value& v, std::string_view field, std::map<std::string, T>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return TypeError(v, field, "object");
  for (const auto& [key, val] : v.get_ref<const Value::object_t&>()) {
    T t{};
    if (!val.is_null()) {
      auto st = Decode(val, field, t);
      if (!st.ok()) return st;
    }
    out[key] = std::move(t);
  }
  return OkStatus();
}

bool MemberMatches(std::string_view key, std::string_view name, bool exact);
bool HasExactMember(const Value& obj, std::string_view name);

template <class F>
Status ForEachMember(const Value& obj, std::string_view name, F&& f) {
  if (!obj.is_object()) return OkStatus();
  const bool exact = HasExactMember(obj, name);
  for (const auto& [key, val] : obj.get_ref<const Value::object_t&>()) {
    if (!MemberMatches(key, name, exact)) continue;
    Status st = f(val);
    if (!st.ok()) return st;
  }
  return OkStatus();
}

// Reads every member of `obj` that names `name` into `out`, in document
// order (records merge, lists and scalars are replaced); null ones and a
// missing member leave `out` as it is.
template <class T>
Status Get(const Value& obj, std::string_view name, T& out) {
  return ForEachMember(obj, name, [&](const Value& m) -> Status {
    if (m.is_null()) return OkStatus();
    return Decode(m, name, out);
  });
}

// Requires `v` to be an object (or null, which decodes nothing).
Status ExpectObject(const Value& v, std::string_view what);

}  // namespace hj::json
