// Small text helpers of the station driver.
#pragma once

#include <string>
#include <string_view>

namespace hj::station {

// `s` without leading and trailing white space: ASCII blanks and controls
// (\t \n \v \f \r, space) and the Unicode space characters (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

}  // namespace hj::station
