// Tag value conversion: scaling, rounding and multiplier (Value) and the
// validity rules of a tag's range (Range). All arithmetic is exact decimal
// arithmetic; floats enter only through configuration numbers, the previous
// value and the published result.
#pragma once

#include <optional>
#include <string>

#include "runtime/contract/tag.h"
#include "runtime/convert/decimal.h"

namespace hj::convert {

// Scaling from the raw range to the engineering range, rounding to `Fixed`
// places and the multiplier `Mod`, applied to `raw` in that order.
Decimal Value(const hj::Tag& tagTemp, const Decimal& raw);

// The validity decision for a converted value.
struct RangeResult {
  std::optional<double> newValue;  // the value to publish; none: publish nothing
  std::optional<double> rawValue;  // the invalid value to publish beside it
  std::string invalidType;         // empty when there is none
  bool isSave = false;             // record newValue as the tag's previous value
};

// Applies the range rules of `tagRange` (may be absent) to `raw`, given the
// previous value `preVal` of the tag (may be absent).
RangeResult Range(const std::optional<hj::Range>& tagRange, const std::optional<Decimal>& preVal,
                  const Decimal& raw);

// The condition rules, for a range whose plain bounds are not both given:
// `conditions` when they describe valid values ("valid"), `invalidConditions`
// when they describe invalid ones ("invalid"). `v` is raw as a float.
RangeResult conditions(const hj::Range& rangeTemp, const std::optional<Decimal>& preVal,
                       const Decimal& raw, double v);
RangeResult invalidConditions(const hj::Range& rangeTemp, const std::optional<Decimal>& preVal,
                              const Decimal& raw, double v);

}  // namespace hj::convert
