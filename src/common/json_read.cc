#include "common/json_read.h"

#include <cmath>

namespace hj::json {

Result<json> Parse(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Re-parse with exceptions to get the library's description of the fault.
    try {
      auto j2 = json::parse(text.begin(), text.end());
      (void)j2;
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return Error("invalid JSON");
  }
  return j;
}

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  const json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), name)) found = &i.value();
  return found;
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const json& v, std::string_view field, std::string_view want) {
  std::string got = TypeName(v);
  if (v.is_number()) got = "number " + v.dump();
  return Error("json: cannot unmarshal " + got + " into field " + std::string(field) + " of type " +
               std::string(want));
}

Status Decode(const json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return OkStatus();
}

Status Decode(const json& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return OkStatus();
}

Status Decode(const json& v, std::string_view field, double& out) {
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return OkStatus();
}

Status Decode(const json& v, std::string_view field, float& out) {
  if (!v.is_number()) return TypeError(v, field, "float32");
  double d = v.get<double>();
  if (std::fabs(d) > 3.4028234663852886e38) return TypeError(v, field, "float32");
  out = static_cast<float>(d);
  return OkStatus();
}

Status DecodeInt(const json& v, std::string_view field, std::int64_t lo, std::uint64_t hi,
                 std::int64_t& i, std::uint64_t& u, bool& neg) {
  const char* want = lo < 0 ? "int" : "uint";
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
    if (u > hi) return TypeError(v, field, want);
    neg = false;
    return OkStatus();
  }
  if (v.is_number_integer()) {
    i = v.get<std::int64_t>();
    if (i < lo) return TypeError(v, field, want);
    if (i >= 0) {
      u = static_cast<std::uint64_t>(i);
      if (u > hi) return TypeError(v, field, want);
      neg = false;
    } else {
      neg = true;
    }
    return OkStatus();
  }
  // A number written with a fraction or exponent (1.0, 1e3) is not an integer.
  return TypeError(v, field, want);
}

Status ExpectObject(const json& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return OkStatus();
  return TypeError(v, what, "object");
}

}  // namespace hj::json
