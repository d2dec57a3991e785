/*
 * Scales, rounds and multiplies a raw reading, then decides whether the result, a substitute or
 * nothing is published. The two stages are separate calls: Value yields a decimal, and Range
 * judges a decimal against the tag's rules and the previous value passed in. Range settles a pair
 * of plain bounds itself and otherwise hands over to the valid or invalid rule set, both of which
 * search the conditions in list order. No state is kept between calls except a constant, so the
 * caller must carry the previous value forward.
 */
#include "runtime/convert/convert.h"

#include <string_view>

namespace hj::convert {

namespace {

// Goes through the shortest decimal that reads back as v, so a configured 0.1 compares as exactly
// 0.1.
inline Decimal D(double v) {
  return Decimal::FromFloat64(v);
}

// Exact text comparison that compilers inline for literals.
inline bool Is(const std::string& s, std::string_view lit) {
  return std::string_view(s) == lit;
}

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}

// The tested quantity of a condition: raw itself, or `tmp` filled with it;
// null when it cannot be formed (the condition is then skipped).
const Decimal* Quantity(const RangeCondition& c, const std::optional<Decimal>& preVal,
                        const Decimal& raw, Decimal& tmp) {
  if (Is(c.Mode, "number")) return &raw;
  if (Is(c.Mode, "delta")) {
    if (!preVal) return nullptr;
    tmp = raw - *preVal;
    return &tmp;
  }
  if (Is(c.Mode, "rate")) {
    // Division by zero yields zero here, so without this guard a zero previous value would look
    // like a rate of 0 and could match.
    if (!preVal || preVal->IsZero()) return nullptr;
    // The divisor keeps its sign: 80 to 100 gives 25, but -80 to -60 gives -25.
    tmp = (raw - *preVal) / *preVal * Hundred();
    return &tmp;
  }
  return nullptr;
}

// Range ends are inclusive, thresholds are strict, and a condition lacking a needed bound does not
// match.
bool Matches(const RangeCondition& c, const Decimal& x) {
  if (Is(c.Condition, "range")) {
    if (!c.MinValue || !c.MaxValue) return false;
    return D(*c.MinValue) <= x && x <= D(*c.MaxValue);
  }
  if (Is(c.Condition, "greater")) return c.Value && x > D(*c.Value);
  if (Is(c.Condition, "less")) return c.Value && x < D(*c.Value);
  return false;
}

// The first condition whose quantity can be formed and whose test matches.
const RangeCondition* FirstMatch(const hj::Range& r, const std::optional<Decimal>& preVal,
                                 const Decimal& raw) {
  Decimal tmp;
  for (const auto& c : r.Conditions) {
    const Decimal* x = Quantity(c, preVal, raw, tmp);
    // The pointer refers into r.Conditions and is valid only while that vector is left alone.
    if (x && Matches(c, *x)) return &c;
  }
  return nullptr;
}

// preVal x (1 + bound / 100)
double RateBound(const Decimal& preVal, double bound) {
  // Inverse of the rate formula: preVal 80 with bound 25 gives 1.25 x 80 = 100.
  return (D(bound) / Hundred() + Decimal::FromInt(1)).Mul(preVal).Float64();
}

// The "boundary" replacement given by the default condition `d`.
std::optional<double> Boundary(const RangeCondition& d, const std::optional<Decimal>& preVal,
                               const Decimal& raw, double v) {
  bool isRange = Is(d.Condition, "range");
  bool isThreshold = Is(d.Condition, "greater") || Is(d.Condition, "less");
  if (Is(d.Mode, "number")) {
    if (isRange && d.MinValue && d.MaxValue) {
      if (raw < D(*d.MinValue)) return D(*d.MinValue).Float64();
      if (raw > D(*d.MaxValue)) return D(*d.MaxValue).Float64();
      return std::nullopt;
    }
    if (isThreshold && d.Value) return D(*d.Value).Float64();
    return std::nullopt;
  }
  if (Is(d.Mode, "delta")) {
    // Without a previous value there is nothing to offset from, so the reading itself is kept.
    if (!preVal) return v;
    if (isRange && d.MinValue && d.MaxValue) {
      Decimal delta = raw - *preVal;
      if (delta < D(*d.MinValue)) return (*preVal + D(*d.MinValue)).Float64();
      // With preVal 50, limits -5 to 5 and raw 60, the delta 10 is too large and the result is 55.
      if (delta > D(*d.MaxValue)) return (*preVal + D(*d.MaxValue)).Float64();
      return std::nullopt;
    }
    if (isThreshold && d.Value) return (*preVal + D(*d.Value)).Float64();
    return std::nullopt;
  }
  if (Is(d.Mode, "rate")) {
    if (!preVal || preVal->IsZero()) return v;
    if (isRange && d.MinValue && d.MaxValue) {
      Decimal rate = (raw - *preVal) / *preVal * Hundred();
      if (rate < D(*d.MinValue)) return RateBound(*preVal, *d.MinValue);
      if (rate > D(*d.MaxValue)) return RateBound(*preVal, *d.MaxValue);
      return std::nullopt;
    }
    if (isThreshold && d.Value) return RateBound(*preVal, *d.Value);
    return std::nullopt;
  }
  return std::nullopt;
}

RangeResult Publish(double v, bool isSave) {
  return RangeResult{v, std::nullopt, {}, isSave};
}

}  // namespace

Decimal Value(const hj::Tag& tagTemp, const Decimal& rawIn) {
  Decimal raw = rawIn;
  if (tagTemp.TagValue) {
    const auto& tv = *tagTemp.TagValue;
    bool mapped = false;
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue) {
      Decimal minRaw = D(*tv.MinRaw), maxRaw = D(*tv.MaxRaw);
      // Equal raw bounds would make the divisor zero and turn every reading into MinValue; they
      // fall through to the clamping below instead.
      if (maxRaw != minRaw) {
        // The unclamped value: outside the raw range it maps outside the
        // engineering range.
        Decimal minValue = D(*tv.MinValue);
        // Raw 4 to 20 onto 0 to 100 takes 12 to 50, and 22 to 112.5.
        raw = (raw - minRaw) / (maxRaw - minRaw) * (D(*tv.MaxValue) - minValue) + minValue;
        mapped = true;
      }
    }
    if (!mapped) {
      if (tv.MinRaw) {
        Decimal minRaw = D(*tv.MinRaw);
        if (raw < minRaw) raw = std::move(minRaw);
      }
      if (tv.MaxRaw) {
        Decimal maxRaw = D(*tv.MaxRaw);
        if (raw > maxRaw) raw = std::move(maxRaw);
      }
    }
  }
  // Rounding is half away from zero and precedes the multiplier, so the result can have more
  // places than Fixed: 2.346 at 2 places is 2.35, and times 0.5 is 1.175.
  if (tagTemp.Fixed) raw = raw.Round(*tagTemp.Fixed);
  if (tagTemp.Mod) raw = raw * D(*tagTemp.Mod);
  return raw;
}

RangeResult Range(const std::optional<hj::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const Decimal& raw) {
  double v = raw.Float64();
  if (!tagRange) return Publish(v, false);
  const hj::Range& r = *tagRange;
  // A full pair of plain bounds overrides Method and Conditions; a single bound is ignored.
  if (r.MinValue && r.MaxValue) {
    // Recorded like the condition rules, so "latest" has the last published value.
    RangeResult res{std::nullopt, std::nullopt, {}, true};
    Decimal lo = D(*r.MinValue), hi = D(*r.MaxValue);
    if (lo <= raw && raw <= hi) {
      res.newValue = v;
    } else if (Is(r.Active, "fixed")) {
      res.newValue = r.FixedValue ? *r.FixedValue : v;
    } else if (Is(r.Active, "latest")) {
      // With no previous value nothing is published, unlike the condition rules, which fall back
      // to v.
      if (preVal) res.newValue = preVal->Float64();
    } else if (Is(r.Active, "discard")) {
    } else if (Is(r.Active, "boundary")) {
      // Only readings outside the bounds get here, so one not below lo is above hi.
      res.newValue = raw < lo ? *r.MinValue : *r.MaxValue;
    } else {
      res.newValue = v;
    }
    return res;
  }
  if (Is(r.Method, "valid")) return conditions(r, preVal, raw, v);
  if (Is(r.Method, "invalid")) return invalidConditions(r, preVal, raw, v);
  return Publish(v, false);
}

RangeResult conditions(const hj::Range& rangeTemp, const std::optional<Decimal>& preVal,
                       const Decimal& raw, double v) {
  // One matching condition is enough, and an empty list accepts every reading.
  if (rangeTemp.Conditions.empty() || FirstMatch(rangeTemp, preVal, raw)) return Publish(v, true);
  RangeResult res{std::nullopt, std::nullopt, {}, true};
  if (Is(rangeTemp.InvalidAction, "save")) res.rawValue = v;
  const std::string& a = rangeTemp.Active;
  if (Is(a, "fixed")) {
    res.newValue = rangeTemp.FixedValue;
  } else if (Is(a, "latest")) {
    res.newValue = preVal ? preVal->Float64() : v;
  } else if (Is(a, "boundary")) {
    const RangeCondition* def = nullptr;
    // There is no early exit, so the last condition flagged as default wins.
    for (const auto& c : rangeTemp.Conditions)
      if (c.DefaultCondition) def = &c;
    if (def) res.newValue = Boundary(*def, preVal, raw, v);
  }
  return res;
}

RangeResult invalidConditions(const hj::Range& rangeTemp, const std::optional<Decimal>& preVal,
                              const Decimal& raw, double v) {
  const RangeCondition* hit =
      rangeTemp.Conditions.empty() ? nullptr : FirstMatch(rangeTemp, preVal, raw);
  if (!hit) return Publish(v, true);
  // The type comes from the first match, so the order of overlapping conditions decides what is
  // reported.
  RangeResult res{std::nullopt, std::nullopt, hit->InvalidType, true};
  if (Is(rangeTemp.InvalidAction, "save")) res.rawValue = v;
  if (Is(rangeTemp.Active, "fixed"))
    res.newValue = rangeTemp.FixedValue;
  else if (Is(rangeTemp.Active, "latest"))
    res.newValue = preVal ? preVal->Float64() : v;
  // Any other Active value, "boundary" included, leaves newValue empty.
  return res;
}

}  // namespace hj::convert
