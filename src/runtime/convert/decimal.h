// Exact decimal numbers for tag arithmetic: an integer coefficient times a
// power of ten. Coefficients that fit in 128 bits stay inline (no heap use);
// larger ones move to a GMP integer. Addition, subtraction and multiplication
// are exact; division is rounded to 16 places and every rounding is half away
// from zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hj::convert {

namespace detail {
inline constexpr std::int64_t kPow10_64[] = {1LL,
                                             10LL,
                                             100LL,
                                             1000LL,
                                             10000LL,
                                             100000LL,
                                             1000000LL,
                                             10000000LL,
                                             100000000LL,
                                             1000000000LL,
                                             10000000000LL,
                                             100000000000LL,
                                             1000000000000LL,
                                             10000000000000LL,
                                             100000000000000LL,
                                             1000000000000000LL,
                                             10000000000000000LL,
                                             100000000000000000LL,
                                             1000000000000000000LL};
inline constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline bool Fits64(__int128 v) {
  return static_cast<__int128>(static_cast<std::int64_t>(v)) == v;
}

// Recent float conversions of this thread. Tag bounds, multipliers and
// thresholds are converted for every value; a direct-mapped table keyed by
// the float's bits answers those repeats without redoing the digit search.
// A slot holds a nonzero finite float; the empty slot (bits 0) reads as the
// float zero, whose decimal is zero as well.
struct FloatMemo {
  struct Slot {
    std::uint64_t bits;
    std::int64_t coef;
    std::int64_t exp;
  };
  Slot slots[256];
  static std::size_t Index(std::uint64_t bits) { return (bits * 0x9E3779B97F4A7C15ULL) >> 56; }
};
inline thread_local constinit FloatMemo tFloatMemo{};
}  // namespace detail

class Decimal {
 public:
  // Places kept by Div.
  static constexpr std::int32_t kDivisionPrecision = 16;

  Decimal() = default;  // zero
  Decimal(const Decimal& o) : c_(o.c_), e_(o.e_) {
    if (o.big_) CopyBig(o);
  }
  Decimal(Decimal&& o) noexcept : c_(o.c_), e_(o.e_), big_(o.big_) { o.big_ = nullptr; }
  Decimal& operator=(const Decimal& o) {
    if (big_ || o.big_) return CopyAssignBig(o);
    c_ = o.c_;
    e_ = o.e_;
    return *this;
  }
  Decimal& operator=(Decimal&& o) noexcept {
    if (big_ || o.big_) return MoveAssignBig(std::move(o));
    c_ = o.c_;
    e_ = o.e_;
    return *this;
  }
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
  static Decimal FromFloat64(double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    const auto& slot = detail::tFloatMemo.slots[detail::FloatMemo::Index(bits)];
    if (slot.bits == bits) return Make(slot.coef, slot.exp);
    return FromFloat64Miss(v);
  }
  static Decimal FromFloat32(float v);
  // Parses "[-+]digits[.digits][e[-+]digits]"; nullopt when malformed.
  static std::optional<Decimal> FromString(std::string_view s);

  // The inline paths cover coefficients of up to 64 bits whose exponents
  // differ by at most 18: no product or sum there can overflow 128 bits.
  Decimal Add(const Decimal& o) const {
    if (Small(o)) {
      std::int64_t d = e_ - o.e_;
      if (d == 0) return Make(c_ + o.c_, e_);
      if (d > 0 && d <= 18) return Make(c_ * detail::kPow10_64[d] + o.c_, o.e_);
      if (d < 0 && d >= -18) return Make(c_ + o.c_ * detail::kPow10_64[-d], e_);
    }
    return AddSlow(o);
  }
  Decimal Sub(const Decimal& o) const {
    if (Small(o)) {
      std::int64_t d = e_ - o.e_;
      if (d == 0) return Make(c_ - o.c_, e_);
      if (d > 0 && d <= 18) return Make(c_ * detail::kPow10_64[d] - o.c_, o.e_);
      if (d < 0 && d >= -18) return Make(c_ - o.c_ * detail::kPow10_64[-d], e_);
    }
    return SubSlow(o);
  }
  Decimal Mul(const Decimal& o) const {
    if (Small(o)) return Make(c_ * o.c_, e_ + o.e_);
    return MulSlow(o);
  }
  // The quotient rounded to kDivisionPrecision places, half away from zero.
  // Division by zero gives zero (callers test the divisor first).
  Decimal Div(const Decimal& o) const;
  // Rounded half away from zero to `places` digits after the point; a
  // negative count rounds to tens, hundreds, and so on.
  Decimal Round(std::int32_t places) const;

  // -1, 0 or +1.
  int Cmp(const Decimal& o) const {
    if (Small(o)) {
      std::int64_t d = e_ - o.e_;
      __int128 a = c_, b = o.c_;
      if (d > 0 && d <= 18)
        a *= detail::kPow10_64[d];
      else if (d < 0 && d >= -18)
        b *= detail::kPow10_64[-d];
      else if (d != 0)
        return CmpSlow(o);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    return CmpSlow(o);
  }
  int Sign() const {
    if (big_) return SignBig();
    return c_ < 0 ? -1 : (c_ > 0 ? 1 : 0);
  }
  bool IsZero() const { return Sign() == 0; }

  // The nearest 64-bit float (beyond the float range: an infinity or zero).
  double Float64() const {
    // Both operands exact doubles: one correctly rounded operation.
    if (!big_ && c_ >= -kTwo53 && c_ <= kTwo53 && e_ >= -22 && e_ <= 22) {
      auto d = static_cast<double>(static_cast<std::int64_t>(c_));
      return e_ >= 0 ? d * detail::kPow10d[e_] : d / detail::kPow10d[-e_];
    }
    return Float64Slow();
  }
  // Plain decimal text without exponent ("-12.5", "1200", "0.001").
  std::string String() const;

  // Appends the shortest text of a float in plain decimal form, as JSON
  // writes floats from 1e-6 up to 1e15, and returns true; returns false
  // (nothing appended) for zero, NaN, infinities and values outside that span.
  static bool AppendPlainFloat(std::string& out, double v);
  // The same text for the float nearest to this decimal, taken from the
  // decimal itself: possible when it has at most 15 significant digits (a
  // decimal that short reads back from its float unchanged). Written to
  // `out`, which has room for kPlainShortMax bytes; returns its length, or 0
  // when not possible (what `out` then holds is not to be read).
  static constexpr std::size_t kPlainShortMax = 24;
  std::size_t WritePlainShort(char* out) const;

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
  static constexpr __int128 kTwo53 = __int128{1} << 53;
  bool Small(const Decimal& o) const {
    return !big_ && !o.big_ && detail::Fits64(c_) && detail::Fits64(o.c_);
  }
  static Decimal Make(i128 c, std::int64_t e) { return c == 0 ? Decimal() : Decimal(c, e); }
  Decimal AddSlow(const Decimal& o) const;
  Decimal SubSlow(const Decimal& o) const;
  Decimal MulSlow(const Decimal& o) const;
  int CmpSlow(const Decimal& o) const;
  double Float64Slow() const;
  static Decimal FromBig(Big&& b, std::int64_t e);
  static Decimal FromFloat64Uncached(double v);
  static Decimal FromFloat64Miss(double v);
  Big ToBig() const;
  void CopyBig(const Decimal& o);
  void FreeBig();
  Decimal& CopyAssignBig(const Decimal& o);
  Decimal& MoveAssignBig(Decimal&& o) noexcept;
  int SignBig() const;

  i128 c_ = 0;  // the coefficient while big_ is null
  std::int64_t e_ = 0;
  Big* big_ = nullptr;  // owned; set only when the coefficient needs more than 126 bits
};

}  // namespace hj::convert
