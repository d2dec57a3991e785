/*
 * Turns C++ values into compact JSON text appended to a string the caller owns. The Writer methods
 * first let Sep settle the comma from a stack with one flag per open container, then append
 * through the shared string and number helpers. Dynamic documents go through the same calls: Value
 * walks the tree recursively, and Marshal wraps that walk and turns a recorded error into its
 * result. A number with no JSON form is written as null and remembered, so the text stays well
 * formed and the caller must check the error at the end.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace hj::json {

namespace {
// Go-style: exponent form outside [1e-6, 1e21); "e-07" becomes "e-7".
template <class F>
bool AppendFloat(std::string& out, F v) {
  // Checked before anything is appended, so a false return leaves the output untouched and the
  // caller can put null in its place.
  if (!std::isfinite(v)) return false;
  char buf[64];
  F a = std::fabs(v);
  // Zero is excluded because it lies below 1e-6 yet must print as 0, not in exponent form.
  bool sci = a != 0 && (a < F(1e-6) || a >= F(1e21));
  if (!sci && a >= F(1e15)) {
    // Large integers: to_chars in fixed form prints every digit of the exact
    // value (18446744073709551616); write the shortest digits padded with
    // zeros instead (18446744073709552000).
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = t.find('e');
    int exp = 0;
    std::string_view es = t.substr(e + 1);
    // from_chars does not accept a leading plus, so "+19" would fail to parse and leave the
    // exponent at 0.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    std::string digits;
    for (char c : t.substr(0, e))
      if (c != '.') digits.push_back(c);
    // The sign was copied along with the digits and must not count as one of them when the padding
    // is worked out.
    bool neg = digits[0] == '-';
    size_t n = digits.size() - (neg ? 1 : 0);
    // For 18446744073709551616 the scientific form is 1.8446744073709552e+19: 17 digits and
    // exponent 19, so 20 places are needed and three zeros follow. With more digits than places,
    // as in 1000000000000000.5 (17 digits, 16 places), the value has a fraction and falls through
    // to the fixed form.
    if (static_cast<int>(n) <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1) - n, '0');
      return true;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so only a negative exponent of one digit carries
  // a zero to drop; 1e-10 stays as it is. Positive exponents start at 21 here and need no such
  // step.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

const char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Tests the bound before reading, so a sequence cut off by the end of the text counts as invalid
  // instead of being read past.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in overlong form; they and stray continuation
  // bytes reach the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Below 0x90 the sequence would be an overlong form of a code point under U+10000; after 0xF4,
    // 0x90 and up would pass U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

bool AppendFloat64(std::string& out, double v) {
  return AppendFloat(out, v);
}
bool AppendFloat32(std::string& out, float v) {
  return AppendFloat(out, v);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes from start up to i are checked but not yet copied. Each escape first flushes that run,
  // then moves start past the input it replaced, so plain text is appended in blocks.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      // Only one byte is skipped, so a broken sequence yields one replacement per bad byte: a lone
      // E2 82 becomes two.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers: escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Runs before every key and value. A value right after its key takes no comma and only clears the
// flag; otherwise a comma is written unless this is the container's first element. At the top
// level the stack is empty and nothing is added.
void Writer::Sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Must come before the push: the comma belongs to the enclosing container, while the new one
  // starts with its own flag.
  Sep();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject, since popping an empty stack is undefined.
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k);
  out_.push_back(':');
  // Tells the next Sep that a value is due, so {"a":1 gets no comma between the colon and the 1.
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Int(std::int64_t v) {
  Sep();
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Uint(std::uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Float64(double v) {
  Sep();
  if (!AppendFloat64(out_, v)) {
    // Only the first failure is kept; later ones still write null.
    if (!err_)
      err_ = Error("json: unsupported value: " +
                   std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
  }
  return *this;
}
Writer& Writer::Float32(float v) {
  Sep();
  // Formatted as a float rather than widened, so 0.1f comes out as 0.1 and not as
  // 0.10000000149011612.
  if (!AppendFloat32(out_, v)) {
    if (!err_)
      err_ = Error("json: unsupported value: " +
                   std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
  }
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  Sep();
  out_.append(json);
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<std::int64_t>());
    case T::number_unsigned:
      return Uint(v.get<std::uint64_t>());
    case T::number_float:
      return Float64(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::binary: {
      // The subtype alone separates text made by RawJson from ordinary bytes, so this test has to
      // precede the base64 path.
      if (v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype) {
        const auto& b = v.get_binary();
        return Raw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
      // Byte strings are written as base64 text.
      static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const auto& b = v.get_binary();
      std::string s;
      size_t i = 0;
      for (; i + 2 < b.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of six: "Man" becomes TWFu.
        unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        s += b64[n >> 18];
        s += b64[(n >> 12) & 63];
        s += b64[(n >> 6) & 63];
        s += b64[n & 63];
      }
      // One byte left over gives two characters and two pads ("M" becomes TQ==); two left over
      // give three and one pad ("Ma" becomes TWE=).
      if (i + 1 == b.size()) {
        unsigned n = b[i] << 16;
        s += b64[n >> 18];
        s += b64[(n >> 12) & 63];
        s += "==";
      } else if (i + 2 == b.size()) {
        unsigned n = (b[i] << 16) | (b[i + 1] << 8);
        s += b64[n >> 18];
        s += b64[(n >> 12) & 63];
        s += b64[(n >> 6) & 63];
        s += '=';
      }
      return String(s);
    }
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case T::object:
      BeginObject();
      // nlohmann::json keeps its members in a sorted map, which is what puts the keys in ascending
      // byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
  }
  return Null();
}

Result<std::string> Marshal(const nlohmann::json& v) {
  std::string out;
  Writer w(out);
  w.Value(v);
  // The text is complete even then, with null where the bad number stood, but it is dropped in
  // favour of the error.
  if (w.error()) return *w.error();
  return out;
}

nlohmann::json RawJson(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kRawJsonSubtype);
}

}  // namespace hj::json
