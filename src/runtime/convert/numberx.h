// Conversions of a dynamically typed value between text, integer, float and
// boolean, and the value-type names used by tag definitions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "runtime/contract/any.h"

namespace hj::numberx {

// A text naming a value type: "integer", "float", "boolean" or "string".
class FieldType {
 public:
  FieldType() = default;
  FieldType(std::string v) : v_(std::move(v)) {}  // NOLINT: a text is a type name
  const std::string& value() const { return v_; }
  // The word for the four known types, "UNKNOWN" for any other text.
  std::string String() const;
  bool operator==(const FieldType& o) const = default;

 private:
  std::string v_;
};

inline const FieldType FieldTypeInteger{"integer"};
inline const FieldType FieldTypeFloat{"float"};
inline const FieldType FieldTypeBoolean{"boolean"};
inline const FieldType FieldTypeString{"string"};

// Converts `v` to the type named by `valueType` ("string", "boolean" -> the
// integer 1 or 0, "integer", "float"). Any other name, the empty one
// included: text stays text, numbers and booleans become a 64-bit float,
// other kinds fail. A reference is followed once first.
Result<Any> GetValueByType(std::string_view valueType, const Any& v);

Result<std::string> GetString(const Any& v);
Result<double> GetFloat(const Any& v);
Result<std::int64_t> GetInt(const Any& v);
Result<std::int64_t> GetBool(const Any& v);  // 1 or 0

}  // namespace hj::numberx
