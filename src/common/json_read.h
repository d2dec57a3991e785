// Reading JSON into records. Member names match exactly first, then without
// regard to letter case; unknown members are ignored; null or missing members
// leave the target unchanged; a value of the wrong JSON type fails the decode.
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

using nlohmann::json;

// Parses `text` as one JSON document.
Result<json> Parse(std::string_view text);

// The member named `name` of object `obj`: the exact match, else the last
// member equal to `name` without regard to ASCII letter case; null if none.
const json* Member(const json& obj, std::string_view name);

// Name of a JSON value's type as used in decode errors ("string", "number", ...).
const char* TypeName(const json& v);

// Error "json: cannot unmarshal <type> into field <field> of type <want>".
Error TypeError(const json& v, std::string_view field, std::string_view want);

// Decoders of one value (not null). Numbers into integers must be whole and in range.
Status Decode(const json& v, std::string_view field, std::string& out);
Status Decode(const json& v, std::string_view field, bool& out);
Status Decode(const json& v, std::string_view field, double& out);
Status Decode(const json& v, std::string_view field, float& out);
Status DecodeInt(const json& v, std::string_view field, std::int64_t lo, std::uint64_t hi,
                 std::int64_t& i, std::uint64_t& u, bool& neg);

// Any JSON value kept as it is.
inline Status Decode(const json& v, std::string_view, json& out) {
  out = v;
  return OkStatus();
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    Decode(const json& v, std::string_view field, T& out) {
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
Status Decode(const json& v, std::string_view field, std::optional<T>& out) {
  if (v.is_null()) return OkStatus();
  T t{};
  if (out) t = *out;
  auto st = Decode(v, field, t);
  if (!st.ok()) return st;
  out = std::move(t);
  return OkStatus();
}

template <class T>
Status Decode(const json& v, std::string_view field, std::vector<T>& out) {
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

template <class T>
Status Decode(const json& v, std::string_view field, std::map<std::string, T>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return TypeError(v, field, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    T t{};
    if (!it.value().is_null()) {
      auto st = Decode(it.value(), field, t);
      if (!st.ok()) return st;
    }
    out[it.key()] = std::move(t);
  }
  return OkStatus();
}

// Reads member `name` of `obj` into `out`; null or missing leaves `out` as is.
template <class T>
Status Get(const json& obj, std::string_view name, T& out) {
  const json* m = Member(obj, name);
  if (!m || m->is_null()) return OkStatus();
  return Decode(*m, name, out);
}

// Requires `v` to be an object (or null, which decodes nothing).
Status ExpectObject(const json& v, std::string_view what);

}  // namespace hj::json
