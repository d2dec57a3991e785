#include "runtime/convert/decimal.h"

#include <gmpxx.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace hj::convert {

struct Decimal::Big {
  mpz_class v;
};

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int kMaxPow = 38;  // 10^38 is the largest power of ten below 2^127

constexpr std::array<u128, kMaxPow + 1> MakePow10() {
  std::array<u128, kMaxPow + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxPow; ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr auto kPow10 = MakePow10();

using detail::kPow10d;
constexpr double kTwo53 = 9007199254740992.0;

using detail::kPow10_64;

using detail::Fits64;

inline u128 Abs(i128 v) {
  return v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
}

// Number of decimal digits of a (1 for zero).
int Digits(u128 a) {
  int n = 1;
  while (n <= kMaxPow && a >= kPow10[n]) ++n;
  return n;
}

void SetMpz(mpz_class& z, i128 v) {
  u128 a = Abs(v);
  mpz_set_ui(z.get_mpz_t(), static_cast<unsigned long>(a >> 64));
  mpz_mul_2exp(z.get_mpz_t(), z.get_mpz_t(), 64);
  mpz_add_ui(z.get_mpz_t(), z.get_mpz_t(), static_cast<unsigned long>(a));
  if (v < 0) mpz_neg(z.get_mpz_t(), z.get_mpz_t());
}

// Coefficients up to 126 bits stay inline so that one further addition can
// be checked for overflow without surprises.
bool FitsInline(const mpz_class& z) {
  return mpz_sizeinbase(z.get_mpz_t(), 2) <= 126;
}

i128 GetI128(const mpz_class& z) {
  u128 lo = mpz_getlimbn(z.get_mpz_t(), 0);
  u128 hi = mpz_size(z.get_mpz_t()) > 1 ? mpz_getlimbn(z.get_mpz_t(), 1) : 0;
  u128 a = (hi << 64) | lo;
  return sgn(z) < 0 ? -static_cast<i128>(a) : static_cast<i128>(a);
}

void Pow10Big(mpz_class& z, std::uint64_t n) {
  mpz_ui_pow_ui(z.get_mpz_t(), 10, static_cast<unsigned long>(n));
}

// Digits of a, most significant first, into buf (at least 40 chars); returns the count.
int U128Chars(char* buf, u128 a) {
  char tmp[40];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(a % 10));
    a /= 10;
  } while (a != 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// Quotient of magnitudes rounded half away from zero.
u128 DivRoundHalfUp(u128 num, u128 den) {
  u128 q, r;
  if ((num >> 64) == 0 && (den >> 64) == 0) {
    auto n64 = static_cast<std::uint64_t>(num), d64 = static_cast<std::uint64_t>(den);
    q = n64 / d64;
    r = n64 % d64;
  } else {
    q = num / den;
    r = num % den;
  }
  if (r >= den - r) ++q;  // 2r >= den without overflow
  return q;
}

// Parses the output of to_chars in scientific form ("-1.2345e+01") into a
// coefficient and exponent.
void ParseScientific(const char* p, const char* end, std::int64_t& coef, std::int64_t& exp) {
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  std::int64_t c = 0;
  int fracDigits = 0;
  bool afterPoint = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    c = c * 10 + (*p - '0');
    if (afterPoint) ++fracDigits;
  }
  std::int64_t e = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    if (eneg) e = -e;
  }
  coef = neg ? -c : c;
  exp = e - fracDigits;
}

}  // namespace

void Decimal::CopyBig(const Decimal& o) {
  big_ = new Big(*o.big_);
}

void Decimal::FreeBig() {
  delete big_;
  big_ = nullptr;
}

Decimal& Decimal::CopyAssignBig(const Decimal& o) {
  if (this == &o) return *this;
  c_ = o.c_;
  e_ = o.e_;
  if (big_) FreeBig();
  if (o.big_) CopyBig(o);
  return *this;
}

Decimal& Decimal::MoveAssignBig(Decimal&& o) noexcept {
  if (this == &o) return *this;
  if (big_) FreeBig();
  c_ = o.c_;
  e_ = o.e_;
  big_ = o.big_;
  o.big_ = nullptr;
  return *this;
}

Decimal Decimal::New(std::int64_t coefficient, std::int32_t exponent) {
  if (coefficient == 0) return Decimal();
  return Decimal(coefficient, exponent);
}

Decimal Decimal::FromInt(std::int64_t v) {
  return New(v, 0);
}

Decimal Decimal::FromUint(std::uint64_t v) {
  if (v == 0) return Decimal();
  return Decimal(static_cast<i128>(v), 0);
}

Decimal Decimal::FromFloat64Miss(double v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  Decimal d = FromFloat64Uncached(v);
  // Every result of the conversion has at most 17 digits and fits the slot.
  auto bits = std::bit_cast<std::uint64_t>(v);
  detail::tFloatMemo.slots[detail::FloatMemo::Index(bits)] = {bits, static_cast<std::int64_t>(d.c_),
                                                              static_cast<std::int64_t>(d.e_)};
  return d;
}

Decimal Decimal::FromFloat64Uncached(double v) {
  double a = std::fabs(v);
  if (a < kTwo53) {
    if (a == std::floor(a)) return Decimal(static_cast<std::int64_t>(v), 0);
    // Fewest fractional digits k whose nearest integer n reads back as a:
    // n / 10^k is one correctly rounded division (n and 10^k are exact), so
    // it equals what reading the text "n e-k" gives. The fused multiply-add
    // recovers the exact product so n is the nearest integer to a * 10^k.
    if (a >= 1e-7) {
      for (int k = 1; k <= 15; ++k) {
        double pk = kPow10d[k];
        double p = a * pk;
        if (p >= kTwo53) break;
        double n = std::nearbyint(p);
        double frac = (p - n) + std::fma(a, pk, -p);
        if (frac > 0.5)
          n += 1;
        else if (frac < -0.5)
          n -= 1;
        if (n / pk == a) {
          auto ni = static_cast<std::int64_t>(n);
          return Decimal(v < 0 ? -ni : ni, -k);
        }
      }
    }
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::int64_t c, e;
  ParseScientific(buf, r.ptr, c, e);
  return Decimal(c, e);
}

Decimal Decimal::FromFloat32(float v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  float a = std::fabs(v);
  if (a < 16777216.0f) {
    if (a == std::floor(a)) return Decimal(static_cast<std::int64_t>(v), 0);
    // As for 64-bit floats; a * 10^k (k <= 10) is exact in a double, and
    // n / 10^k in float arithmetic is the correctly rounded 32-bit reading.
    if (a >= 1e-4f) {
      for (int k = 1; k <= 10; ++k) {
        double p = static_cast<double>(a) * kPow10d[k];
        if (p >= 16777216.0) break;
        double n = std::nearbyint(p);
        if (static_cast<float>(n) / static_cast<float>(kPow10d[k]) == a) {
          auto ni = static_cast<std::int64_t>(n);
          return Decimal(v < 0 ? -ni : ni, -k);
        }
      }
    }
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::int64_t c, e;
  ParseScientific(buf, r.ptr, c, e);
  return Decimal(c, e);
}

std::optional<Decimal> Decimal::FromString(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  std::int64_t fracDigits = 0;
  bool point = false, any = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      digits.push_back(ch);
      any = true;
      if (point) ++fracDigits;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      exp = exp * 10 + (s[i] - '0');
      if (exp > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  Big b;
  if (b.v.set_str(digits, 10) != 0) return std::nullopt;
  if (neg) b.v = -b.v;
  return FromBig(std::move(b), exp - fracDigits);
}

Decimal Decimal::FromBig(Big&& b, std::int64_t e) {
  if (sgn(b.v) == 0) return Decimal();
  if (FitsInline(b.v)) return Decimal(GetI128(b.v), e);
  Decimal d;
  d.e_ = e;
  d.big_ = new Big(std::move(b));
  return d;
}

Decimal::Big Decimal::ToBig() const {
  if (big_) return *big_;
  Big b;
  SetMpz(b.v, c_);
  return b;
}

int Decimal::SignBig() const {
  return sgn(big_->v);
}

Decimal Decimal::AddSlow(const Decimal& o) const {
  if (o.IsZero()) return *this;
  if (IsZero()) return o;
  if (!big_ && !o.big_) {
    if (e_ == o.e_) {
      i128 s;
      if (!__builtin_add_overflow(c_, o.c_, &s)) return s == 0 ? Decimal() : Decimal(s, e_);
    } else {
      const Decimal& hi = e_ > o.e_ ? *this : o;
      const Decimal& lo = e_ > o.e_ ? o : *this;
      std::int64_t d = hi.e_ - lo.e_;
      // 64-bit coefficients scaled by at most 10^18 cannot overflow 128 bits.
      if (d <= 18 && Fits64(hi.c_) && Fits64(lo.c_)) {
        i128 s = hi.c_ * kPow10_64[d] + lo.c_;
        return s == 0 ? Decimal() : Decimal(s, lo.e_);
      }
      i128 scaled, s;
      if (d <= kMaxPow && !__builtin_mul_overflow(hi.c_, static_cast<i128>(kPow10[d]), &scaled) &&
          !__builtin_add_overflow(scaled, lo.c_, &s))
        return s == 0 ? Decimal() : Decimal(s, lo.e_);
    }
  }
  std::int64_t e = std::min(e_, o.e_);
  Big a = ToBig(), b = o.ToBig();
  mpz_class p;
  if (e_ > e) {
    Pow10Big(p, static_cast<std::uint64_t>(e_ - e));
    a.v *= p;
  }
  if (o.e_ > e) {
    Pow10Big(p, static_cast<std::uint64_t>(o.e_ - e));
    b.v *= p;
  }
  a.v += b.v;
  return FromBig(std::move(a), e);
}

Decimal Decimal::SubSlow(const Decimal& o) const {
  if (o.IsZero()) return *this;
  if (!o.big_ && o.c_ != std::numeric_limits<i128>::min()) return Add(Decimal(-o.c_, o.e_));
  Big b = o.ToBig();
  b.v = -b.v;
  return Add(FromBig(std::move(b), o.e_));
}

Decimal Decimal::MulSlow(const Decimal& o) const {
  if (IsZero() || o.IsZero()) return Decimal();
  std::int64_t e = e_ + o.e_;
  if (!big_ && !o.big_) {
    if (Fits64(c_) && Fits64(o.c_))
      return Decimal(
          static_cast<i128>(static_cast<std::int64_t>(c_)) * static_cast<std::int64_t>(o.c_), e);
    i128 p;
    if (!__builtin_mul_overflow(c_, o.c_, &p)) return Decimal(p, e);
  }
  Big a = ToBig(), b = o.ToBig();
  a.v *= b.v;
  return FromBig(std::move(a), e);
}

Decimal Decimal::Div(const Decimal& o) const {
  if (o.IsZero() || IsZero()) return Decimal();
  // quotient * 10^16 = (ca / cb) * 10^s
  std::int64_t s = e_ - o.e_ + kDivisionPrecision;
  bool neg = (Sign() < 0) != (o.Sign() < 0);
  if (!big_ && !o.big_) {
    u128 num = Abs(c_), den = Abs(o.c_);
    bool ok = true;
    if (s >= 0) {
      ok = s <= kMaxPow && !__builtin_mul_overflow(num, kPow10[s], &num);
    } else {
      ok = -s <= kMaxPow && !__builtin_mul_overflow(den, kPow10[-s], &den);
    }
    if (ok) {
      u128 q = DivRoundHalfUp(num, den);
      if (q >> 126 == 0) {
        if (q == 0) return Decimal();
        auto qi = static_cast<i128>(q);
        return Decimal(neg ? -qi : qi, -kDivisionPrecision);
      }
    }
  }
  Big a = ToBig(), b = o.ToBig();
  mpz_class num = abs(a.v), den = abs(b.v), p;
  if (s >= 0) {
    Pow10Big(p, static_cast<std::uint64_t>(s));
    num *= p;
  } else {
    Pow10Big(p, static_cast<std::uint64_t>(-s));
    den *= p;
  }
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  r *= 2;
  if (r >= den) ++q;
  if (neg) q = -q;
  return FromBig(Big{std::move(q)}, -kDivisionPrecision);
}

Decimal Decimal::Round(std::int32_t places) const {
  std::int64_t target = -static_cast<std::int64_t>(places);
  if (IsZero() || e_ >= target) return *this;
  std::uint64_t drop = static_cast<std::uint64_t>(target - e_);
  if (!big_) {
    // |c| < 2^127 < 0.5 * 10^39: dropping 39 or more digits leaves zero.
    if (drop > static_cast<std::uint64_t>(kMaxPow)) return Decimal();
    u128 q = DivRoundHalfUp(Abs(c_), kPow10[drop]);
    if (q == 0) return Decimal();
    auto qi = static_cast<i128>(q);
    return Decimal(c_ < 0 ? -qi : qi, target);
  }
  // sizeinbase may overstate by one; |c| < 10^digits <= 0.1 * 10^drop then.
  std::uint64_t digits = mpz_sizeinbase(big_->v.get_mpz_t(), 10);
  if (drop >= digits + 1) return Decimal();
  mpz_class p, q, r, a = abs(big_->v);
  Pow10Big(p, drop);
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());
  r *= 2;
  if (r >= p) ++q;
  if (sgn(big_->v) < 0) q = -q;
  return FromBig(Big{std::move(q)}, target);
}

int Decimal::CmpSlow(const Decimal& o) const {
  int sa = Sign(), sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (!big_ && !o.big_) {
    if (e_ == o.e_) return c_ < o.c_ ? -1 : (c_ > o.c_ ? 1 : 0);
    // Align the coefficient of the larger exponent when that cannot overflow.
    i128 a = c_, b = o.c_;
    std::int64_t d = e_ > o.e_ ? e_ - o.e_ : o.e_ - e_;
    i128& up = e_ > o.e_ ? a : b;
    if (d <= 18 && Fits64(a) && Fits64(b)) {
      up *= kPow10_64[d];
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (d <= kMaxPow && !__builtin_mul_overflow(up, static_cast<i128>(kPow10[d]), &up))
      return a < b ? -1 : (a > b ? 1 : 0);
  }
  // Position of the leading digit (exact inline, possibly one too high for GMP).
  auto lead = [](const Decimal& d) -> std::int64_t {
    std::int64_t n = d.big_ ? static_cast<std::int64_t>(mpz_sizeinbase(d.big_->v.get_mpz_t(), 10))
                            : Digits(Abs(d.c_));
    return d.e_ + n;
  };
  std::int64_t la = lead(*this), lb = lead(o);
  if (la - lb >= 2 || lb - la >= 2) {
    int m = la > lb ? 1 : -1;
    return sa > 0 ? m : -m;
  }
  // The leading digits are close, so aligning costs at most a few dozen digits.
  std::int64_t e = std::min(e_, o.e_);
  if (!big_ && !o.big_) {
    i128 a = c_, b = o.c_;
    bool ok = true;
    if (e_ > e)
      ok = e_ - e <= kMaxPow && !__builtin_mul_overflow(a, static_cast<i128>(kPow10[e_ - e]), &a);
    else if (o.e_ > e)
      ok = o.e_ - e <= kMaxPow &&
           !__builtin_mul_overflow(b, static_cast<i128>(kPow10[o.e_ - e]), &b);
    if (ok) return a < b ? -1 : (a > b ? 1 : 0);
  }
  Big a = ToBig(), b = o.ToBig();
  mpz_class p;
  if (e_ > e) {
    Pow10Big(p, static_cast<std::uint64_t>(e_ - e));
    a.v *= p;
  }
  if (o.e_ > e) {
    Pow10Big(p, static_cast<std::uint64_t>(o.e_ - e));
    b.v *= p;
  }
  int c = cmp(a.v, b.v);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double Decimal::Float64Slow() const {
  if (IsZero()) return 0.0;
  std::int64_t e = e_;
  char buf[80];
  int n = 0;
  if (!big_) {
    i128 c = c_;
    // Trailing zeros (frequent after a division) keep the coefficient from
    // the exact path below; strip them while that is cheap.
    if (e < 0 && c >= std::numeric_limits<std::int64_t>::min() &&
        c <= std::numeric_limits<std::int64_t>::max()) {
      auto c64 = static_cast<std::int64_t>(c);
      while (e < 0 && c64 % 10 == 0) {
        c64 /= 10;
        ++e;
      }
      c = c64;
    }
    // Both operands exact doubles: one correctly rounded operation.
    if (Abs(c) <= static_cast<u128>(kTwo53) && e >= -22 && e <= 22) {
      auto d = static_cast<double>(static_cast<std::int64_t>(c));
      return e >= 0 ? d * kPow10d[e] : d / kPow10d[-e];
    }
    if (c < 0) buf[n++] = '-';
    int digits = U128Chars(buf + n, Abs(c));
    n += digits;
    buf[n++] = 'e';
    auto r = std::to_chars(buf + n, buf + sizeof buf, e);
    n = static_cast<int>(r.ptr - buf);
    double out = 0;
    auto res = std::from_chars(buf, buf + n, out);
    if (res.ec == std::errc::result_out_of_range) {
      out = e + digits > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      if (c < 0) out = -out;
    }
    return out;
  }
  std::string text = big_->v.get_str(10);
  std::int64_t digits = static_cast<std::int64_t>(text.size()) - (sgn(big_->v) < 0 ? 1 : 0);
  text += 'e';
  text += std::to_string(e);
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    out = e + digits > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (sgn(big_->v) < 0) out = -out;
  }
  return out;
}

std::string Decimal::String() const {
  std::string digits;
  bool neg = Sign() < 0;
  if (big_) {
    mpz_class a = abs(big_->v);
    digits = a.get_str(10);
  } else {
    char buf[48];
    int n = U128Chars(buf, Abs(c_));
    digits.assign(buf, static_cast<size_t>(n));
  }
  std::string out = neg ? "-" : "";
  if (e_ >= 0) {
    out += digits;
    if (digits != "0") out.append(static_cast<size_t>(e_), '0');
    return out;
  }
  auto frac = static_cast<size_t>(-e_);
  if (digits.size() <= frac) {
    out += "0.";
    out.append(frac - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - frac);
    out += '.';
    out.append(digits, digits.size() - frac, std::string::npos);
  }
  // Trailing zeros of the fraction carry no value.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

namespace {
// Plain text of c x 10^e, given the digits of |c| in buf[0..n); the
// callers keep it within 80 characters (magnitudes from 1e-6 below 1e15).
void AppendPlain(std::string& out, bool neg, const char* buf, std::int64_t n, std::int64_t e) {
  char t[80];
  char* p = t;
  if (neg) *p++ = '-';
  if (e >= 0) {
    std::memcpy(p, buf, static_cast<size_t>(n));
    p += n;
    std::memset(p, '0', static_cast<size_t>(e));
    p += e;
  } else if (std::int64_t frac = -e; n <= frac) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<size_t>(frac - n));
    p += frac - n;
    std::memcpy(p, buf, static_cast<size_t>(n));
    p += n;
  } else {
    std::memcpy(p, buf, static_cast<size_t>(n - frac));
    p += n - frac;
    *p++ = '.';
    std::memcpy(p, buf + (n - frac), static_cast<size_t>(frac));
    p += frac;
  }
  out.append(t, static_cast<size_t>(p - t));
}

// Digits of |c| into buf (at least 20 chars); returns their count.
std::int64_t MagnitudeDigits(char* buf, std::int64_t c) {
  std::uint64_t m =
      c < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  auto r = std::to_chars(buf, buf + 20, m);
  return static_cast<std::int64_t>(r.ptr - buf);
}
}  // namespace

bool Decimal::AppendPlainFloat(std::string& out, double v) {
  double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e15)) return false;
  Decimal d = FromFloat64(v);
  if (d.big_ || !Fits64(d.c_)) return false;
  char buf[24];
  auto c = static_cast<std::int64_t>(d.c_);
  AppendPlain(out, c < 0, buf, MagnitudeDigits(buf, c), d.e_);
  return true;
}

std::size_t Decimal::WritePlainShort(char* out) const {
  if (big_ || c_ == 0 || !Fits64(c_)) return 0;
  const auto c = static_cast<std::int64_t>(c_);
  std::uint64_t m =
      c < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  std::int64_t e = e_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  constexpr std::uint64_t k1e15 = 1000000000000000ULL;
  if (m >= k1e15) return 0;  // more digits than a float keeps
  std::int64_t nd = 1;
  while (nd < 15 && m >= static_cast<std::uint64_t>(detail::kPow10_64[nd])) ++nd;
  // The sign, then the digits with the point among them, trailing zeros, or
  // leading zeros after "0.". Digits are written from the right, each in its
  // place; the longest text is "-0.00000" and 15 digits (23 bytes).
  char* w = out;
  if (c < 0) *w++ = '-';
  if (e >= 0) {
    // 1e15 and above: JSON writes these with an exponent.
    if (e > 14 || nd + e > 15) return 0;
    std::memset(w + nd, '0', static_cast<std::size_t>(e));
    for (char* p = w + nd; p != w; m /= 10) *--p = static_cast<char>('0' + m % 10);
    w += nd + e;
  } else if (const std::int64_t frac = -e; nd > frac) {
    char* p = w + nd + 1;
    for (std::int64_t k = 0; k < frac; ++k, m /= 10) *--p = static_cast<char>('0' + m % 10);
    *--p = '.';
    for (; p != w; m /= 10) *--p = static_cast<char>('0' + m % 10);
    w += nd + 1;
  } else {
    if (frac - nd >= 6) return 0;  // below 1e-6: JSON writes an exponent
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<std::size_t>(frac - nd));
    w += frac;  // the zeros, then nd digits
    for (char* p = w; m != 0; m /= 10) *--p = static_cast<char>('0' + m % 10);
  }
  return static_cast<std::size_t>(w - out);
}

}  // namespace hj::convert
