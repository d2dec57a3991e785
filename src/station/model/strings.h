// Small text helpers of the station driver.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace hj::station {

namespace detail {
std::string_view TrimSpaceOfEdges(std::string_view s);
inline bool PlainEdge(char c) {
  return c > ' ' && c < 0x7F;
}
// The first and the last sizeof(W) bytes of x and y (n bytes each, n at
// least sizeof(W)) compared as two words.
template <class W>
bool SameEnds(const char* x, const char* y, std::size_t n) {
  W x0, x1, y0, y1;
  std::memcpy(&x0, x, sizeof(W));
  std::memcpy(&x1, x + n - sizeof(W), sizeof(W));
  std::memcpy(&y0, y, sizeof(W));
  std::memcpy(&y1, y + n - sizeof(W), sizeof(W));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
}  // namespace detail

// `s` without leading and trailing white space: ASCII blanks and controls
// (\t \n \v \f \r, space) and the Unicode space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). MNs and
// keys nearly always begin and end with a printable ASCII character, which
// leaves nothing to trim.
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
  if (n >= 8 && n <= 16) return detail::SameEnds<std::uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return detail::SameEnds<std::uint32_t>(a.data(), b.data(), n);
  return a == b;
}

}  // namespace hj::station
