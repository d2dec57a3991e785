#include "runtime/convert/numberx.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace hj::numberx {

namespace {

const char kHex[] = "0123456789abcdef";

// The text in double quotes with control characters, quotes, backslashes and
// invalid UTF-8 bytes escaped, as the number parsers' errors show it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep a valid UTF-8 sequence, escape a stray byte.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size() && c <= 0xF4;
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out += '"';
  return out;
}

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

// Whether a decimal (or, with `hex`, a binary-exponent) float text that is
// out of range overflows rather than underflows.
bool Overflows(std::string_view s, bool hex) {
  std::int64_t lead = 0;  // power of ten of the leading digit
  size_t i = 0;
  if (!hex) {
    std::int64_t intDigits = 0, zerosAfterPoint = 0;
    bool seen = false, point = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
      char c = s[i];
      if (c == '.') {
        point = true;
      } else if (!seen && c == '0') {
        if (point) ++zerosAfterPoint;
      } else {
        seen = true;
        if (!point) ++intDigits;
      }
    }
    lead = intDigits > 0 ? intDigits - 1 : -(zerosAfterPoint + 1);
  } else {
    while (i < s.size() && s[i] != 'p' && s[i] != 'P') ++i;
  }
  std::int64_t exp = 0;
  bool neg = false;
  if (i < s.size()) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (s[i] - '0'), 1'000'000'000);
  }
  return lead + (neg ? -exp : exp) > 0;
}

// Reads a whole text as a 64-bit float: an optional sign, then a decimal
// number with optional exponent, a hexadecimal one with a binary exponent,
// or inf, infinity, nan in any letter case. Underflow gives zero; overflow
// is an error.
Result<double> ParseFloat(std::string_view s) {
  const std::string quoted = Quote(s);
  auto syntax = [&] { return Error("strconv.ParseFloat: parsing " + quoted + ": invalid syntax"); };
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return syntax();
  bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) {
    rest.remove_prefix(2);
    if (rest.find_first_of("pP") == std::string_view::npos) return syntax();
  } else {
    // Only the plain decimal forms (no "inf" or "nan" tails here).
    for (char c : rest)
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return syntax();
  }
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return syntax();
  double v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != rest.data() + rest.size()) return syntax();
  if (r.ec == std::errc::invalid_argument) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(rest, hex))
      return Error("strconv.ParseFloat: parsing " + quoted + ": value out of range");
    v = 0;
  }
  return neg ? -v : v;
}

// Reads a whole text as a base-10 signed 64-bit integer with an optional sign.
Result<std::int64_t> ParseInt(std::string_view s) {
  const std::string quoted = Quote(s);
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return Error("strconv.ParseInt: parsing " + quoted + ": invalid syntax");
  for (char c : rest)
    if (c < '0' || c > '9')
      return Error("strconv.ParseInt: parsing " + quoted + ": invalid syntax");
  std::uint64_t mag = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), mag);
  constexpr std::uint64_t kMaxPos = std::numeric_limits<std::int64_t>::max();
  if (r.ec == std::errc::result_out_of_range || mag > kMaxPos + (neg ? 1 : 0))
    return Error("strconv.ParseInt: parsing " + quoted + ": value out of range");
  if (neg) return static_cast<std::int64_t>(std::uint64_t(0) - mag);
  return static_cast<std::int64_t>(mag);
}

template <class F>
std::string FloatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The integer kinds as signed (unsigned values above its range wrap).
std::int64_t IntBits(const Any& v) {
  return v.IsSigned() ? v.i() : static_cast<std::int64_t>(v.u());
}

}  // namespace

std::string FieldType::String() const {
  if (v_ == "integer" || v_ == "float" || v_ == "boolean" || v_ == "string") return v_;
  return "UNKNOWN";
}

Result<std::string> GetString(const Any& v) {
  if (v.IsSigned()) return std::to_string(v.i());
  if (v.IsUnsigned()) return std::to_string(v.u());
  switch (v.kind()) {
    case Any::Kind::String:
      return v.str();
    // Each float kind with the shortest digits of its own precision.
    case Any::Kind::Float32:
      return FloatText(v.f32());
    case Any::Kind::Float64:
      return FloatText(v.f64());
    case Any::Kind::Bool:
      return std::string(v.b() ? "1" : "0");
    default:
      return Error("不能转字符串,数据类型未知或错误");
  }
}

Result<double> GetFloat(const Any& v) {
  if (v.IsSigned()) return static_cast<double>(v.i());
  if (v.IsUnsigned()) return static_cast<double>(v.u());
  switch (v.kind()) {
    case Any::Kind::Float32:
      return static_cast<double>(v.f32());
    case Any::Kind::Float64:
      return v.f64();
    case Any::Kind::Bool:
      return v.b() ? 1.0 : 0.0;
    case Any::Kind::String: {
      auto r = ParseFloat(v.str());
      if (!r.ok())
        return Error(fmt::format("转换值 {} 到 {} 错误,{}", v.str(), "float", r.error().message()));
      return *r;
    }
    default:
      return Error("不能转浮点数,数据类型未知或错误");
  }
}

namespace {
// Truncation toward zero; NaN and values beyond the range give the smallest
// integer, as the processor's conversion does, instead of undefined behaviour.
std::int64_t Truncate(double d) {
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}
}  // namespace

Result<std::int64_t> GetInt(const Any& v) {
  if (v.IsSigned() || v.IsUnsigned()) return IntBits(v);
  switch (v.kind()) {
    case Any::Kind::Float32:
      return Truncate(static_cast<double>(v.f32()));
    case Any::Kind::Float64:
      return Truncate(v.f64());
    case Any::Kind::Bool:
      return std::int64_t{v.b() ? 1 : 0};
    case Any::Kind::String: {
      auto r = ParseInt(v.str());
      if (!r.ok())
        return Error(
            fmt::format("转换值 {} 到 {} 错误,{}", v.str(), "integer", r.error().message()));
      return *r;
    }
    default:
      return Error("不能转整型,数据类型未知或错误");
  }
}

Result<std::int64_t> GetBool(const Any& v) {
  if (v.IsSigned()) return std::int64_t{v.i() != 0 ? 1 : 0};
  if (v.IsUnsigned()) return std::int64_t{v.u() != 0 ? 1 : 0};
  switch (v.kind()) {
    // NaN is not zero, so it reads as true.
    case Any::Kind::Float32:
      return std::int64_t{v.f32() != 0 ? 1 : 0};
    case Any::Kind::Float64:
      return std::int64_t{v.f64() != 0 ? 1 : 0};
    case Any::Kind::Bool:
      return std::int64_t{v.b() ? 1 : 0};
    case Any::Kind::String: {
      if (v.str() == "true") return std::int64_t{1};
      if (v.str() == "false") return std::int64_t{0};
      auto r = ParseFloat(v.str());
      if (!r.ok())
        return Error(fmt::format("转换值 {} 解析浮点到 {} 错误,{}", v.str(), "boolean",
                                 r.error().message()));
      return std::int64_t{*r != 0 ? 1 : 0};
    }
    default:
      return Error("不能转布尔类型,数据类型未知或错误");
  }
}

Result<Any> GetValueByType(std::string_view valueType, const Any& in) {
  const Any* v = &in;
  if (in.kind() == Any::Kind::Ref) {
    // A reference to nothing has no value to convert: it falls to the
    // unknown-kind failure below.
    static const Any kNothing = Any::Ref(nullptr);
    v = in.ref() ? in.ref().get() : &kNothing;
  }
  if (valueType == "string") {
    auto r = GetString(*v);
    if (!r.ok()) return r.error();
    return Any(std::move(*r));
  }
  if (valueType == "boolean") {
    auto r = GetBool(*v);
    if (!r.ok()) return r.error();
    return Any::Int(*r);
  }
  if (valueType == "integer") {
    auto r = GetInt(*v);
    if (!r.ok()) return r.error();
    return Any(*r);
  }
  if (valueType == "float") {
    auto r = GetFloat(*v);
    if (!r.ok()) return r.error();
    return Any(*r);
  }
  if (v->kind() == Any::Kind::String) return *v;
  if (v->IsSigned() || v->IsUnsigned() || v->IsFloat() || v->kind() == Any::Kind::Bool) {
    auto r = GetFloat(*v);
    if (!r.ok()) return r.error();
    return Any(*r);
  }
  return Error(
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
      "float64, string, bool");
}

}  // namespace hj::numberx
