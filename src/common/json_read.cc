/*
 * Reads JSON text into an ordered value tree by recursive descent, then finds members in that tree
 * and decodes values into C++ types. The parser moves one cursor through the text, and the first
 * error passes up through the recursion and ends the parse. Numbers are stored as an integer, a
 * double or, past the double range, their own text in a tagged binary value, and the decoders rely
 * on that choice. Decoding errors name the field and the value's type, so callers can return them
 * as they are.
 */
#include "common/json_read.h"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace hj::json {

// Why a parser of our own: the library's parser refuses lone surrogate
// escapes and numbers beyond the double range outright, and its objects keep
// one member per name in key order. Its SAX interface does not help, as the
// lexer refuses those texts before any callback runs. So the text is read
// here and the library's value type (with member order kept) holds the
// result.
namespace {

// Subtype of the binary value that stands for a number beyond the double
// range; the bytes are the number's text.
constexpr std::uint64_t kBigNumberSubtype = 0x4e;

// The ranges give one to four bytes: 0xE9 becomes C3 A9. Callers replace lone surrogates before
// they get here, since this would encode them without complaint.
void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at s[i] (s[i] >= 0x80), or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xE2 gives 3. Bytes 0x80 to 0xC1 give 0, being continuation
  // bytes or leads of overlong forms, and so do those from 0xF5 up, which would pass U+10FFFF.
  std::size_t n = b >= 0xF5 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  // Must come before the reads below; with n at least 2 it also keeps s[i + 1] in range.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  auto c = static_cast<unsigned char>(s[i + 1]);
  if (b == 0xE0 && c < 0xA0) return 0;   // overlong
  if (b == 0xED && c >= 0xA0) return 0;  // surrogate
  if (b == 0xF0 && c < 0x90) return 0;   // overlong
  if (b == 0xF4 && c >= 0x90) return 0;  // above U+10FFFF
  return n;
}

// Each value method starts with `i_` on the first byte of its construct and, on success, leaves it
// just past the last. On a syntax error `i_` rests on the offending byte, because Fail reads it
// from there. The text is viewed, not copied, and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Accepts one value with space around it: `1 2` fails at offset 2, and an empty text as an
  // unexpected end.
  Status Document(Value& out) {
    SkipSpace();
    HJ_RETURN_IF_ERROR(Parse(out, 0));
    SkipSpace();
    if (i_ != s_.size()) return Fail("after top-level value");
    return OkStatus();
  }

 private:
  // Syntax errors name the offending byte and its offset in the text.
  Status Fail(const char* where) {
    if (i_ >= s_.size()) return Error("json: unexpected end of input");
    return Error("json: invalid character " + Quote(s_[i_]) + " " + where + " at offset " +
                 std::to_string(i_));
  }
  static std::string Quote(char c) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes, bytes from 0x7F up and the quote itself are shown in hex, a newline as
    // '\x0a', so the message stays printable ASCII.
    if (b >= 0x20 && b < 0x7F && c != '\'') return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
    return buf;
  }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // Reads `word` at i_; on a mismatch i_ stops at the first wrong byte.
  Status Literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size() || s_[i_] != c) return Fail("in literal");
      ++i_;
    }
    return OkStatus();
  }

  // `depth` is the number of containers around this value. Scalars do not add to it, so a bare
  // top-level number is at depth 0 and a top-level array at 1.
  Status Parse(Value& out, int depth) {
    if (i_ >= s_.size()) return Fail("");
    switch (s_[i_]) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string str;
        HJ_RETURN_IF_ERROR(String(str));
        out = std::move(str);
        return OkStatus();
      }
      case 't':
      case 'f':
      case 'n':
        if (s_[i_] == 't') {
          HJ_RETURN_IF_ERROR(Literal("true"));
          out = true;
        } else if (s_[i_] == 'f') {
          HJ_RETURN_IF_ERROR(Literal("false"));
          out = false;
        } else {
          HJ_RETURN_IF_ERROR(Literal("null"));
          out = nullptr;
        }
        return OkStatus();
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return Number(out);
    }
    return Fail("looking for beginning of value");
  }

  Status Object(Value& out, int depth) {
    // Bounds the recursion and with it the use of the call stack. Tested before the bracket is
    // consumed, so the reported offset is that of the bracket.
    if (depth > kMaxDepth) return TooDeep();
    ++i_;  // '{'
    out = Value::object();
    // Appended past the map interface: a name given twice stays twice.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return OkStatus();
    }
    for (;;) {
      // Also reached after a comma, so `{"a":1,}` fails here at the closing brace, offset 7.
      if (i_ >= s_.size() || s_[i_] != '"')
        return Fail("looking for beginning of object key string");
      std::string key;
      HJ_RETURN_IF_ERROR(String(key));
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail("after object key");
      ++i_;
      SkipSpace();
      Value v;
      HJ_RETURN_IF_ERROR(Parse(v, depth));
      members.emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return OkStatus();
      }
      return Fail("after object key:value pair");
    }
  }

  Status Array(Value& out, int depth) {
    if (depth > kMaxDepth) return TooDeep();
    ++i_;  // '['
    out = Value::array();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return OkStatus();
    }
    for (;;) {
      // The element is parsed in place. The reference from back() stays good because nothing is
      // added to this array until the nested Parse returns.
      out.push_back(Value());
      HJ_RETURN_IF_ERROR(Parse(out.back(), depth));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return OkStatus();
      }
      return Fail("after array element");
    }
  }

  // Four hex digits at s_[at]; -1 when they are not.
  long Hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s_[at + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      // "00e9" runs through 0, 0, 14 and 233. The result is at most 65535, so -1 is free to mean
      // failure.
      v = v * 16 + d;
    }
    return v;
  }

  Status String(std::string& out) {
    ++i_;  // '"'
    // Each round copies a run of plain ASCII, then deals with the byte that ended it: the closing
    // quote, a control byte, a UTF-8 sequence or an escape.
    for (;;) {
      // Plain bytes in one go.
      std::size_t start = i_;
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return Fail("in string literal");
      auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') {
        ++i_;
        return OkStatus();
      }
      if (b < 0x20) return Fail("in string literal");
      if (b >= 0x80) {
        std::size_t n = Utf8Length(s_, i_);
        // Moving on by one byte keeps valid text after a broken sequence. A cut-off E2 82 before
        // the closing quote gives two replacement characters, and the quote still ends the string.
        if (n == 0) {
          AppendUtf8(out, kReplacement);  // one per byte that starts no sequence
          ++i_;
        } else {
          out.append(s_.substr(i_, n));
          i_ += n;
        }
        continue;
      }
      // An escape.
      if (i_ + 1 >= s_.size()) {
        // Moved to the end so that Fail reports an unexpected end of input rather than the
        // backslash.
        i_ = s_.size();
        return Fail("");
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          long r = Hex4(i_);
          if (r < 0) {
            while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
            return Fail("in \\u hexadecimal character escape");
          }
          i_ += 4;
          if (r >= 0xD800 && r <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            long lo = Hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              i_ += 6;
              AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(r) - 0xD800) << 10) +
                                  (static_cast<std::uint32_t>(lo) - 0xDC00));
              break;
            }
          }
          // A surrogate without its partner stands for no character.
          if (r >= 0xD800 && r <= 0xDFFF) r = kReplacement;
          AppendUtf8(out, static_cast<std::uint32_t>(r));
          break;
        }
        default:
          // Back onto the letter after the backslash, which is the byte to report.
          --i_;
          return Fail("in string escape code");
      }
    }
  }

  Status Number(Value& out) {
    const std::size_t start = i_;
    bool neg = false, integral = true;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    auto digits = [&] {
      std::size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - b;
    };
    // A leading zero stands alone: `01` ends after the 0, and the caller then rejects the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return Fail("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (digits() == 0) return Fail("after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return Fail("in exponent of numeric literal");
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // Integers keep their exact value where they fit: unsigned 64-bit without a minus sign, signed
    // 64-bit with one. Outside those ranges from_chars reports an error and the text falls through
    // to the double below, so 18446744073709551616 is stored as a double.
    if (integral) {
      if (neg) {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return OkStatus();
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          out = v;
          return OkStatus();
        }
      }
    }
    // In the C locale, whatever the process's locale says about decimal points.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a view into the middle of the text does not have.
    std::string buf(text);
    double d = strtod_l(buf.c_str(), nullptr, cLocale);
    // 1e400 would be infinity, so its text is kept instead. Numbers too small for a double are not
    // caught here: 1e-400 is stored as whatever strtod_l rounds it to.
    if (std::isinf(d)) {
      out = Value::binary(Value::binary_t::container_type(text.begin(), text.end()),
                          kBigNumberSubtype);
      return OkStatus();
    }
    out = d;
    return OkStatus();
  }

  Status TooDeep() const {
    return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
                 std::to_string(i_));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Folds ASCII letters only, without regard to the locale; other bytes must match exactly.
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

std::string BigNumberText(const Value& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Value out;
  HJ_RETURN_IF_ERROR(Parser(text).Document(out));
  return out;
}

// is_number() is false for these values, so code that accepts numbers has to ask here separately.
// The numeric decoders do not, and so refuse 1e400 with a type error.
bool IsBigNumber(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kBigNumberSubtype;
}

bool MemberMatches(std::string_view key, std::string_view name, bool exact) {
  return exact ? key == name : EqualFold(key, name);
}

// `obj` must be an object: get_ref throws on another type, null included.
bool HasExactMember(const Value& obj, std::string_view name) {
  for (const auto& m : obj.get_ref<const Value::object_t&>())
    if (m.first == name) return true;
  return false;
}

// Each match overwrites `found`, so the last member ForEachMember hands over wins, and null means
// there was none. The pointer is not owned and is of use only while the tree behind it stays
// unchanged.
const Value* Member(const Value& obj, std::string_view name) {
  const Value* found = nullptr;
  (void)ForEachMember(obj, name, [&](const Value& v) {
    found = &v;
    return OkStatus();
  });
  return found;
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  std::string got = TypeName(v);
  // Numbers are quoted in the message, while for other types just the type is named, so string
  // contents do not end up in errors. The result reads like "cannot unmarshal number 300 into
  // field size of type uint".
  if (v.is_number()) got = "number " + v.dump();
  if (IsBigNumber(v)) got = "number " + BigNumberText(v);
  return Error("json: cannot unmarshal " + got + " into field " + std::string(field) + " of type " +
               std::string(want));
}

// As in the other scalar overloads, null counts as a mismatch, and `out` keeps its old value on
// failure.
Status Decode(const Value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return OkStatus();
}

Status Decode(const Value& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return OkStatus();
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status Decode(const Value& v, std::string_view field, double& out) {
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return OkStatus();
}

Status Decode(const Value& v, std::string_view field, float& out) {
  if (!v.is_number()) return TypeError(v, field, "float32");
  double d = v.get<double>();
  // The limit is the largest finite float, tested before the cast because a larger double has no
  // float value: 1e39 is refused. Lost precision is not an error.
  if (std::fabs(d) > 3.4028234663852886e38) return TypeError(v, field, "float32");
  out = static_cast<float>(d);
  return OkStatus();
}

// Range check shared by integer widths. On success `neg` says where the value is: in `i` when
// true, in `u` when false; on failure the outputs mean nothing. With lo = -128 and hi = 127, -5
// sets `i` and `neg`, while 200 is an error.
Status DecodeInt(const Value& v, std::string_view field, std::int64_t lo, std::uint64_t hi,
                 std::int64_t& i, std::uint64_t& u, bool& neg) {
  const char* want = lo < 0 ? "int" : "uint";
  // Must be tested first: is_number_integer() is true for unsigned values as well, and one above
  // the signed maximum would not survive being read as int64.
  if (v.is_number_unsigned()) {
    u = v.get<std::uint64_t>();
    if (u > hi) return TypeError(v, field, want);
    neg = false;
    return OkStatus();
  }
  if (v.is_number_integer()) {
    i = v.get<std::int64_t>();
    if (i < lo) return TypeError(v, field, want);
    // The parser stores `-0` as a signed zero, which is reported as non-negative.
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

// Rebuilds the tree in the library's default type, whose objects are sorted by name and hold one
// member per name: `{"a":1,"a":2}` becomes `{"a":2}`. `field` is passed down unchanged, so an
// error deep inside names the outer field.
Result<nlohmann::json> ToPlain(const Value& v, std::string_view field) {
  switch (v.type()) {
    case Value::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, val] : v.get_ref<const Value::object_t&>()) {
        HJ_ASSIGN_OR_RETURN(nlohmann::json m, ToPlain(val, field));
        out[key] = std::move(m);  // a later member of the same name replaces the earlier
      }
      return out;
    }
    case Value::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) {
        HJ_ASSIGN_OR_RETURN(nlohmann::json m, ToPlain(e, field));
        out.push_back(std::move(m));
      }
      return out;
    }
    // The plain type has no form for a number past the double range, so one such number anywhere
    // fails the whole conversion.
    case Value::value_t::binary:
      return TypeError(v, field, "float64");
    case Value::value_t::null:
      return nlohmann::json();
    case Value::value_t::boolean:
      return nlohmann::json(v.get<bool>());
    case Value::value_t::string:
      return nlohmann::json(v.get_ref<const std::string&>());
    case Value::value_t::number_integer:
      return nlohmann::json(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return nlohmann::json(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return nlohmann::json(v.get<double>());
    default:
      return nlohmann::json();
  }
}

Status Decode(const Value& v, std::string_view field, nlohmann::json& out) {
  HJ_ASSIGN_OR_RETURN(out, ToPlain(v, field));
  return OkStatus();
}

// Null passes, so callers must still tell it from an object before they look up members.
Status ExpectObject(const Value& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return OkStatus();
  return TypeError(v, what, "object");
}

}  // namespace hj::json
