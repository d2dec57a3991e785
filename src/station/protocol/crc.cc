// HJ 212 CRC16. The per-byte step is reg' = T[(reg >> 8) ^ b]: after the shift
// the register holds only eight bits, so only its high byte h carries into the
// next byte, and h' = A(h ^ b) with the 8-bit map A(x) = T[x] >> 8. A is linear
// over GF(2), hence
//   h_{n+k} = A^k(h_n ^ b_n) ^ A^{k-1}(b_{n+1}) ^ ... ^ A(b_{n+k-1}),
// where every term but the first depends on the data alone. Folded evaluates
// sixteen bytes per step that way (tables P[j] = A^j); the serial chain is one
// lookup per sixteen bytes instead of one per byte. The last byte goes through
// T itself because the result is the whole 16-bit register.
#include "station/protocol/crc.h"

#include <array>
#include <bit>
#include <cstring>

#include "station/protocol/hj212.h"

namespace hj::protocol {
namespace crc {
namespace {

constexpr int kFold = 16;

constexpr std::uint32_t StepBits(std::uint32_t reg) {
  for (int i = 0; i < 8; ++i) reg = (reg & 1) ? (reg >> 1) ^ 0xA001 : reg >> 1;
  return reg;
}

struct Tables {
  std::array<std::uint16_t, 256> t{};
  // p[j][x] = A^j(x) for j = 1..kFold (p[0] unused).
  std::array<std::array<std::uint8_t, 256>, kFold + 1> p{};
};

constexpr Tables MakeTables() {
  Tables tb;
  for (std::uint32_t x = 0; x < 256; ++x) tb.t[x] = static_cast<std::uint16_t>(StepBits(x));
  for (std::uint32_t x = 0; x < 256; ++x) tb.p[0][x] = static_cast<std::uint8_t>(x);
  for (int j = 1; j <= kFold; ++j)
    for (std::uint32_t x = 0; x < 256; ++x)
      tb.p[j][x] = static_cast<std::uint8_t>(tb.t[tb.p[j - 1][x]] >> 8);
  return tb;
}

constexpr Tables kTables = MakeTables();

inline std::uint32_t Byte(const unsigned char* p) {
  return *p;
}

}  // namespace

std::uint32_t Bitwise(std::string_view data) {
  std::uint32_t reg = 0xFFFF;
  for (unsigned char b : data) {
    reg = (reg >> 8) ^ b;
    reg = StepBits(reg);
  }
  return reg;
}

std::uint32_t Bytewise(std::string_view data) {
  std::uint32_t reg = 0xFFFF;
  for (unsigned char b : data) reg = kTables.t[(reg >> 8) ^ b];
  return reg;
}

std::uint32_t Folded(std::string_view data) {
  if (data.empty()) return 0xFFFF;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size() - 1;  // the last byte is handled through T
  std::uint32_t h = 0xFF;
  const auto& P = kTables.p;
  while (n >= kFold) {
    // Two 8-byte loads; bytes are taken out by shifting, which costs fewer
    // loads than reading each byte on its own.
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    if constexpr (std::endian::native == std::endian::big) {
      w0 = __builtin_bswap64(w0);
      w1 = __builtin_bswap64(w1);
    }
    std::uint32_t a = P[16][(h ^ w0) & 0xFF] ^ P[15][(w0 >> 8) & 0xFF] ^ P[14][(w0 >> 16) & 0xFF] ^
                      P[13][(w0 >> 24) & 0xFF];
    std::uint32_t b = P[12][(w0 >> 32) & 0xFF] ^ P[11][(w0 >> 40) & 0xFF] ^
                      P[10][(w0 >> 48) & 0xFF] ^ P[9][w0 >> 56];
    std::uint32_t c = P[8][w1 & 0xFF] ^ P[7][(w1 >> 8) & 0xFF] ^ P[6][(w1 >> 16) & 0xFF] ^
                      P[5][(w1 >> 24) & 0xFF];
    std::uint32_t d = P[4][(w1 >> 32) & 0xFF] ^ P[3][(w1 >> 40) & 0xFF] ^ P[2][(w1 >> 48) & 0xFF] ^
                      P[1][w1 >> 56];
    h = a ^ b ^ c ^ d;
    p += kFold;
    n -= kFold;
  }
  for (; n > 0; --n, ++p) h = P[1][h ^ *p];
  return kTables.t[h ^ *p];
}

}  // namespace crc

std::uint32_t CalCrc(std::string_view dataSegment) {
  return crc::Folded(dataSegment);
}

CrcCheck VerifyCrc(std::string_view dataSegment, std::uint32_t crc) {
  CrcCheck r;
  if (dataSegment.empty()) {
    r.err = Error("dataSegment empty");
    return r;
  }
  r.calCrc = CalCrc(dataSegment);
  r.ok = r.calCrc == crc;
  return r;
}

}  // namespace hj::protocol
