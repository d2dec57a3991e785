// Exact decimal numbers for tag arithmetic: an integer coefficient times a
// power of ten. Coefficients that fit in 128 bits stay inline (no heap use);
// larger ones move to a GMP integer. Addition, subtraction and multiplication
// are exact; division is rounded to 16 places and every rounding is half away
// from zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hj::convert {

class Decimal {
 public:
  // Places kept by Div.
  static constexpr std::int32_t kDivisionPrecision = 16;

  Decimal() = default;  // zero
  Decimal(const Decimal& o) : c_(o.c_), e_(o.e_) {
    if (o.big_) CopyBig(o);
  }
  Decimal(Decimal&& o) noexcept : c_(o.c_), e_(o.e_), big_(o.big_) { o.big_ = nullptr; }
  Decimal& operator=(const Decimal& o);
  Decimal& operator=(Decimal&& o) noexcept;
  ~Decimal() {
    if (big_) FreeBig();
  }

  // coefficient × 10^exponent.
  static Decimal New(std::int64_t coefficient, std::int32_t exponent);
  static Decimal FromInt(std::int64_t v);
  static Decimal FromUint(std::uint64_t v);
  // The shortest decimal that reads back as the same float (0.1 is exactly
  // 0.1). NaN and infinities have no decimal: they give zero, so callers test
  // them first. Negative zero gives zero.
  static Decimal FromFloat64(double v);
  static Decimal FromFloat32(float v);
  // Parses "[-+]digits[.digits][e[-+]digits]"; nullopt when malformed.
  static std::optional<Decimal> FromString(std::string_view s);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Decimal Mul(const Decimal& o) const;
  // The quotient rounded to kDivisionPrecision places, half away from zero.
  // Division by zero gives zero (callers test the divisor first).
  Decimal Div(const Decimal& o) const;
  // Rounded half away from zero to `places` digits after the point; a
  // negative count rounds to tens, hundreds, and so on.
  Decimal Round(std::int32_t places) const;

  // -1, 0 or +1.
  int Cmp(const Decimal& o) const;
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest 64-bit float (beyond the float range: an infinity or zero).
  double Float64() const;
  // Plain decimal text without exponent ("-12.5", "1200", "0.001").
  std::string String() const;

  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return a.Div(b); }
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.Cmp(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.Cmp(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.Cmp(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.Cmp(b) >= 0; }

  struct Big;  // GMP coefficient, defined in decimal.cc

 private:
  using i128 = __int128;
  Decimal(i128 c, std::int64_t e) : c_(c), e_(e) {}
  static Decimal FromBig(Big&& b, std::int64_t e);
  Big ToBig() const;
  void CopyBig(const Decimal& o);
  void FreeBig();

  i128 c_ = 0;  // the coefficient while big_ is null
  std::int64_t e_ = 0;
  Big* big_ = nullptr;  // owned; set only when the coefficient needs more than 126 bits
};

}  // namespace hj::convert
