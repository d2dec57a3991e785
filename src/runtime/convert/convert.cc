#include "runtime/convert/convert.h"

namespace hj::convert {

namespace {

inline Decimal D(double v) {
  return Decimal::FromFloat64(v);
}

const Decimal& Hundred() {
  static const Decimal h = Decimal::FromInt(100);
  return h;
}

// The tested quantity of a condition; false when it cannot be formed (the
// condition is then skipped).
bool Quantity(const RangeCondition& c, const std::optional<Decimal>& preVal, const Decimal& raw,
              Decimal& x) {
  if (c.Mode == "number") {
    x = raw;
    return true;
  }
  if (c.Mode == "delta") {
    if (!preVal) return false;
    x = raw - *preVal;
    return true;
  }
  if (c.Mode == "rate") {
    if (!preVal || preVal->IsZero()) return false;
    x = (raw - *preVal) / *preVal * Hundred();
    return true;
  }
  return false;
}

bool Matches(const RangeCondition& c, const Decimal& x) {
  if (c.Condition == "range") {
    if (!c.MinValue || !c.MaxValue) return false;
    return D(*c.MinValue) <= x && x <= D(*c.MaxValue);
  }
  if (c.Condition == "greater") return c.Value && x > D(*c.Value);
  if (c.Condition == "less") return c.Value && x < D(*c.Value);
  return false;
}

// The first condition whose quantity can be formed and whose test matches.
const RangeCondition* FirstMatch(const hj::Range& r, const std::optional<Decimal>& preVal,
                                 const Decimal& raw) {
  Decimal x;
  for (const auto& c : r.Conditions)
    if (Quantity(c, preVal, raw, x) && Matches(c, x)) return &c;
  return nullptr;
}

// preVal x (1 + bound / 100)
double RateBound(const Decimal& preVal, double bound) {
  return (D(bound) / Hundred() + Decimal::FromInt(1)).Mul(preVal).Float64();
}

// The "boundary" replacement given by the default condition `d`.
std::optional<double> Boundary(const RangeCondition& d, const std::optional<Decimal>& preVal,
                               const Decimal& raw, double v) {
  bool isRange = d.Condition == "range";
  bool isThreshold = d.Condition == "greater" || d.Condition == "less";
  if (d.Mode == "number") {
    if (isRange && d.MinValue && d.MaxValue) {
      if (raw < D(*d.MinValue)) return D(*d.MinValue).Float64();
      if (raw > D(*d.MaxValue)) return D(*d.MaxValue).Float64();
      return std::nullopt;
    }
    if (isThreshold && d.Value) return D(*d.Value).Float64();
    return std::nullopt;
  }
  if (d.Mode == "delta") {
    if (!preVal) return v;
    if (isRange && d.MinValue && d.MaxValue) {
      Decimal delta = raw - *preVal;
      if (delta < D(*d.MinValue)) return (*preVal + D(*d.MinValue)).Float64();
      if (delta > D(*d.MaxValue)) return (*preVal + D(*d.MaxValue)).Float64();
      return std::nullopt;
    }
    if (isThreshold && d.Value) return (*preVal + D(*d.Value)).Float64();
    return std::nullopt;
  }
  if (d.Mode == "rate") {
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
    const Decimal* clamped = &raw;
    std::optional<Decimal> minRaw, maxRaw;
    if (tv.MinRaw) {
      minRaw = D(*tv.MinRaw);
      if (raw < *minRaw) clamped = &*minRaw;
    }
    if (tv.MaxRaw) {
      maxRaw = D(*tv.MaxRaw);
      if (*clamped > *maxRaw) clamped = &*maxRaw;
    }
    if (minRaw && maxRaw && tv.MinValue && tv.MaxValue && *maxRaw != *minRaw) {
      // The unclamped value: outside the raw range it maps outside the
      // engineering range.
      Decimal minValue = D(*tv.MinValue);
      raw = (raw - *minRaw) / (*maxRaw - *minRaw) * (D(*tv.MaxValue) - minValue) + minValue;
    } else if (clamped != &raw) {
      raw = *clamped;
    }
  }
  if (tagTemp.Fixed) raw = raw.Round(*tagTemp.Fixed);
  if (tagTemp.Mod) raw = raw * D(*tagTemp.Mod);
  return raw;
}

RangeResult Range(const std::optional<hj::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const Decimal& raw) {
  double v = raw.Float64();
  if (!tagRange) return Publish(v, false);
  const hj::Range& r = *tagRange;
  if (r.MinValue && r.MaxValue) {
    // Recorded like the condition rules, so "latest" has the last published value.
    RangeResult res{std::nullopt, std::nullopt, {}, true};
    Decimal lo = D(*r.MinValue), hi = D(*r.MaxValue);
    if (lo <= raw && raw <= hi) {
      res.newValue = v;
    } else if (r.Active == "fixed") {
      res.newValue = r.FixedValue ? *r.FixedValue : v;
    } else if (r.Active == "latest") {
      if (preVal) res.newValue = preVal->Float64();
    } else if (r.Active == "discard") {
    } else if (r.Active == "boundary") {
      res.newValue = raw < lo ? *r.MinValue : *r.MaxValue;
    } else {
      res.newValue = v;
    }
    return res;
  }
  if (r.Method == "valid") return conditions(r, preVal, raw, v);
  if (r.Method == "invalid") return invalidConditions(r, preVal, raw, v);
  return Publish(v, false);
}

RangeResult conditions(const hj::Range& rangeTemp, const std::optional<Decimal>& preVal,
                       const Decimal& raw, double v) {
  if (rangeTemp.Conditions.empty() || FirstMatch(rangeTemp, preVal, raw)) return Publish(v, true);
  RangeResult res{std::nullopt, std::nullopt, {}, true};
  if (rangeTemp.InvalidAction == "save") res.rawValue = v;
  const std::string& a = rangeTemp.Active;
  if (a == "fixed") {
    res.newValue = rangeTemp.FixedValue;
  } else if (a == "latest") {
    res.newValue = preVal ? preVal->Float64() : v;
  } else if (a == "boundary") {
    const RangeCondition* def = nullptr;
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
  RangeResult res{std::nullopt, std::nullopt, hit->InvalidType, true};
  if (rangeTemp.InvalidAction == "save") res.rawValue = v;
  if (rangeTemp.Active == "fixed")
    res.newValue = rangeTemp.FixedValue;
  else if (rangeTemp.Active == "latest")
    res.newValue = preVal ? preVal->Float64() : v;
  return res;
}

}  // namespace hj::convert
