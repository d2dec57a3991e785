// Pieces of a log record: local-time stamps and the string forms of the JSON
// and key=value text layouts. Internal to the logger (exposed for its tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hj::log {

// The local-time breakdown of one whole second, computed once per second and
// thread: the zone offset is looked up again every second, so a change of
// daylight-saving time shows from the next second on.
struct LocalSecond {
  std::int64_t sec = INT64_MIN;
  char date[19];   // 2006-01-02T15:04:05
  char plain[19];  // 2006/01/02 15:04:05
  char zone[6];    // Z or +hh:mm / -hh:mm
  std::uint8_t zoneLen = 0;
};
// The breakdown of `sec` (seconds since the epoch) in the host's time zone.
const LocalSecond& LocalSecondOf(std::int64_t sec);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no
// fraction when zero), zone Z or ±hh:mm.
void AppendTimeJson(std::string& out, const LocalSecond& s, long nanos);
// RFC 3339 with exactly three fractional digits.
void AppendTimeText(std::string& out, const LocalSecond& s, long nanos);

// A quoted JSON string with the standard escapes: \" \\ \n \r \t, other
// controls as \u00XX, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd;
// other non-ASCII text stays UTF-8 and "<>&" stay as they are.
void AppendJsonString(std::string& out, std::string_view s);

// Whether a text-layout value needs quoting: empty, or holding a space, "=",
// a double quote, a control, a Unicode space, a non-printable character or
// invalid UTF-8.
bool TextNeedsQuote(std::string_view s);
// The value bare, or in double quotes with backslash escapes (\" \\ \n \t ...,
// \xHH for other control bytes and invalid UTF-8, \uHHHH for non-printable
// and space characters beyond ASCII).
void AppendTextValue(std::string& out, std::string_view s);

}  // namespace hj::log
