/*
 * Turns a second count, a nanosecond part and raw strings into the time stamps and quoted values
 * of JSON and key=value log records. LocalSecondOf keeps the broken-down second in a per-thread
 * slot, and the two time appenders copy from it and add only the fraction and the zone. The string
 * writers share one UTF-8 decoder and two byte tables built at compile time, so plain ASCII is
 * settled by a lookup and bytes from 0x80 up are decoded. Output is appended to the caller's
 * string, so one buffer can collect a whole record.
 */
#include "runtime/log/record_format.h"

#include <time.h>

#include <cstring>

namespace hj::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly two digits and no terminator, so v must lie in 0 to 99; 7 gives "07".
void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not
// valid (truncated, overlong, surrogate or beyond U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes and cannot start a sequence; 0xC0 and 0xC1 could only
  // encode values below 0x80 in overlong form.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    // The length test comes first, so b(1) is never read past the end of s.
    if (left < 2 || (b(1) & 0xC0) != 0x80) return 0;
    *r = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (left < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Values below 0x800 fit in two bytes, so E0 80 80, which decodes to 0, is refused as
    // overlong.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *r = v;
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
      return 0;
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

// Lists no ASCII spaces, because the callers deal with bytes below 0x80 before they decode.
bool IsSpaceRune(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Non-printable beyond ASCII: C1 controls, format characters, private use and
// non-characters.
bool IsNonPrintRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
         (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000;
}

// 1: byte passes into a JSON string unchanged (printable ASCII except " and \).
struct JsonSafeTable {
  bool v[256];
  // Bytes from 0x80 up stay false and so reach the decoder. DEL (0x7F) is true, since JSON does
  // not require it to be escaped.
  constexpr JsonSafeTable() : v() {
    for (int c = 0x20; c < 0x80; ++c) v[c] = c != '"' && c != '\\';
  }
};
constexpr JsonSafeTable kJsonSafe;

// 1: ASCII byte that can stand bare in a text value.
struct TextSafeTable {
  bool v[256];
  // Starting at 0x21 leaves the space out. A backslash counts as bare: it is doubled only when
  // something else in the value forces quotes.
  constexpr TextSafeTable() : v() {
    for (int c = 0x21; c < 0x7F; ++c) v[c] = c != '"' && c != '=';
  }
};
constexpr TextSafeTable kTextSafe;

}  // namespace

const LocalSecond& LocalSecondOf(std::int64_t sec) {
  // One slot per thread needs no lock, but the returned reference is to that slot: a later call on
  // the same thread with another second overwrites what the caller holds.
  thread_local LocalSecond c;
  if (c.sec == sec) return c;
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  localtime_r(&t, &tm);
  int y = tm.tm_year + 1900;
  char* d = c.date;
  Put2(d, (y / 100) % 100);
  Put2(d + 2, y % 100);
  d[4] = '-';
  Put2(d + 5, tm.tm_mon + 1);
  d[7] = '-';
  Put2(d + 8, tm.tm_mday);
  d[10] = 'T';
  Put2(d + 11, tm.tm_hour);
  d[13] = ':';
  Put2(d + 14, tm.tm_min);
  d[16] = ':';
  Put2(d + 17, tm.tm_sec);
  // The plain form has the same digits at the same offsets, so only three separators change.
  std::memcpy(c.plain, c.date, sizeof c.date);
  c.plain[4] = '/';
  c.plain[7] = '/';
  c.plain[10] = ' ';
  long off = tm.tm_gmtoff;
  if (off == 0) {
    c.zone[0] = 'Z';
    c.zoneLen = 1;
  } else {
    c.zone[0] = off < 0 ? '-' : '+';
    // The sign is already stored, so the magnitude can be split: -12600 becomes 12600, then 03 and
    // 30, giving -03:30.
    if (off < 0) off = -off;
    Put2(c.zone + 1, static_cast<int>(off / 3600 % 100));
    c.zone[3] = ':';
    Put2(c.zone + 4, static_cast<int>(off % 3600 / 60));
    c.zoneLen = 6;
  }
  c.sec = sec;
  return c;
}

void AppendTimeJson(std::string& out, const LocalSecond& s, long nanos) {
  out.append(s.date, sizeof s.date);
  if (nanos > 0) {
    char f[10];
    f[0] = '.';
    long n = nanos;
    // Filling from the right keeps leading zeros: 5000000 becomes .005000000 and is then trimmed
    // to .005. With nanos between 1 and 999999999 some digit is nonzero, which stops the trim
    // before it reaches the dot.
    for (int i = 9; i >= 1; --i) {
      f[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 10;
    while (f[len - 1] == '0') --len;
    out.append(f, static_cast<size_t>(len));
  }
  out.append(s.zone, s.zoneLen);
}

void AppendTimeText(std::string& out, const LocalSecond& s, long nanos) {
  out.append(s.date, sizeof s.date);
  // Truncates instead of rounding, so 999999999 gives .999 and never carries into the second.
  long ms = nanos / 1000000;
  char f[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
               static_cast<char>('0' + ms % 10)};
  out.append(f, 4);
  out.append(s.zone, s.zoneLen);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Marks the first byte not yet copied. Runs that need no escape are appended in one piece, when
  // an escape interrupts them or the string ends.
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kJsonSafe.v[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      size_t len = DecodeRune(s, i, &r);
      if (len != 0 && r != 0x2028 && r != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      }
      start = i;
      continue;
    }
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
      default: {
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(e, 6);
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

bool TextNeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kTextSafe.v[c]) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0 || IsSpaceRune(r) || IsNonPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  // The whole value is checked first because the opening quote must precede everything else; a
  // bare value is then copied in one step.
  if (!TextNeedsQuote(s)) {
    out += s;
    return;
  }
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            out.append(e, 4);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      // Keeps the offending byte readable, where the JSON form replaces it: a lone FF becomes
      // \xff.
      char e[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, 4);
      ++i;
      continue;
    }
    if (IsSpaceRune(r) || IsNonPrintRune(r)) {
      if (r < 0x10000) {
        char e[6] = {
            '\\',         'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF],
            kHex[r & 0xF]};
        out.append(e, 6);
      } else {
        char e[10] = {'\\',
                      'U',
                      '0',
                      '0',
                      kHex[(r >> 20) & 0xF],
                      kHex[(r >> 16) & 0xF],
                      kHex[(r >> 12) & 0xF],
                      kHex[(r >> 8) & 0xF],
                      kHex[(r >> 4) & 0xF],
                      kHex[r & 0xF]};
        out.append(e, 10);
      }
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

}  // namespace hj::log
