#include "station/model/strings.h"

#include <cstdint>

namespace hj::station {

namespace {

bool IsSpaceRune(std::uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length, or 0 when
// it is not a well-formed sequence: a stray continuation byte, a lead byte
// C0, C1 or F5-FF, a cut-off sequence, an overlong form (C0 A0, E0 80 A0), a
// surrogate or a value above U+10FFFF. Such bytes are never white space.
std::size_t DecodeAt(std::string_view s, std::size_t i, std::uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  std::size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  r = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Start of the UTF-8 sequence that ends at s[end - 1].
std::size_t SequenceStart(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  for (std::size_t k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k)
    --i;
  return i;
}

}  // namespace

std::string_view detail::TrimSpaceOfEdges(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::uint32_t r = 0;
    std::size_t n = DecodeAt(s, b, r);
    if (n == 0 || !IsSpaceRune(r)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = SequenceStart(s, e);
    if (start < b) break;
    std::uint32_t r = 0;
    std::size_t n = DecodeAt(s, start, r);
    if (n == 0 || start + n != e || !IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace hj::station
