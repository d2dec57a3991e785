// Durations in Go's text syntax, as written in the configuration.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/config/config.h"

namespace hj::config {

namespace {

// 2^63, the magnitude of the lowest int64. Parsing accumulates unsigned values up to this limit,
// which a negative duration may reach and a positive one may not.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

std::string Quote(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

// Nanoseconds in one unit. 0 means unknown, and the caller has to test for it before dividing by
// the result.
std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
    return 1000;  // us, µs (U+00B5), μs (U+03BC)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Adds up number-and-unit pairs after one optional sign, so "1m30s" is 60e9 + 30e9 ns. Pairs may
// come in any order and a unit may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0"; "00" falls through to
  // the missing unit error.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Integer part.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying: with v at most 2^63/10, v * 10 + 9 still fits in 64 unsigned
      // bits, so the check after the step sees a true value.
      if (v > kMaxMagnitude / 10) return Invalid(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits too fine to hold are consumed but dropped. f and scale stop growing together, so
        // f / scale remains the fraction read so far.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = UnitOf(u);
    if (unit == 0) return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the limit avoids the overflow that v * unit could cause.
    if (v > kMaxMagnitude / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 5 * (3.6e12 / 10) = 1.8e12 ns to the 3.6e12
      // already in v. The cast cuts off any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Invalid(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(orig);
  }
  // Negated while unsigned, so a total of exactly 2^63 becomes the lowest int64 without signed
  // overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf (before w), without
// trailing zeros and without the point when the fraction is zero.
size_t FmtFrac(char* buf, size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first and print stays set from the first non-zero one: 1500 with prec 3
    // skips two zeros, writes ".5" and leaves 1 in rest.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "10m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from the end backwards, smallest unit first; w is the index of the first character
// written.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Converting before negating keeps the lowest int64 well defined.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the text grows leftwards.
      buf[--w] = '\xB5';  // µ (U+00B5)
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when non-zero, but smaller ones stay: 600 s gives "10m0s". Hours
    // are not reduced further, so two days print as "48h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace hj::config
