// Small text helpers of the station driver.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace hj::station {

// `s` without leading and trailing white space: ASCII blanks and controls
// (\t \n \v \f \r, space) and the Unicode space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

namespace detail {
std::string_view TrimSpaceOfEdges(std::string_view s);
inline bool PlainEdge(char c) {
  return c > ' ' && c < 0x7F;
}
}  // namespace detail

// MNs and keys nearly always begin and end with a printable ASCII character,
// which leaves nothing to trim.
inline std::string_view TrimSpace(std::string_view s) {
  if (!s.empty() && detail::PlainEdge(s.front()) && detail::PlainEdge(s.back())) return s;
  return detail::TrimSpaceOfEdges(s);
}

// a == b, for the short texts compared for every value of a frame (tag keys,
// CNs): the lengths, then two words of 8 or 4 bytes that overlap where the
// text is shorter than two, instead of a call to memcmp.
inline bool EqualShort(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *x = a.data(), *y = b.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t x0, x1, y0, y1;
    std::memcpy(&x0, x, 8);
    std::memcpy(&x1, x + n - 8, 8);
    std::memcpy(&y0, y, 8);
    std::memcpy(&y1, y + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t x0, x1, y0, y1;
    std::memcpy(&x0, x, 4);
    std::memcpy(&x1, x + n - 4, 4);
    std::memcpy(&y0, y, 4);
    std::memcpy(&y1, y + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return a == b;
}

}  // namespace hj::station
