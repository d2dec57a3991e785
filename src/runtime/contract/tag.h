// Tag definitions: scaling bounds, decimals, multiplier and validity rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hj {

// Scaling bounds ("minValue", "maxValue", "minRaw", "maxRaw").
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;

  bool operator==(const TagValue&) const = default;
};

// One condition of a range rule set.
struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;

  bool operator==(const RangeCondition&) const = default;
};

// The validity rule set of a tag.
struct Range {
  std::string Method;  // "valid", "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"

  bool operator==(const Range&) const = default;
};

// A data-point definition ("id", "name", "tagValue", "fixed", "mod", "range").
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<hj::TagValue> TagValue;
  std::optional<std::int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<hj::Range> Range;

  bool operator==(const Tag&) const = default;
};

}  // namespace hj
