// Text forms of values in log lines and error texts: an error with its
// recorded stack (the extended form), records with their field names, byte
// lists.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "runtime/contract/driver.h"
#include "station/model/driver_instance.h"
#include "station/protocol/hj212.h"

namespace hj::station {

// The extended form of an error when it or a cause recorded a call stack,
// its plain text otherwise.
std::string PlusV(const Error& err);

// "{ID:... CID:... Time:... CN:... Values:map[k:v ...]}" (plus) or the same
// without the field names.
std::string FormatResult(const protocol::ParseResult& r, bool plus);
// "[<result> <result>]" of FormatResult.
std::string FormatResults(std::span<const protocol::ParseResult> rs, bool plus);
// "[{ID:... Name:... CN:... PollutantCode:... FieldType:...} ...]".
std::string FormatTags(const std::vector<Tag>& tags);
// "{<table> <id> <cid> [{<tag id> <value>} ...] <unixTime> map[]}".
std::string FormatPoint(const Point& p);
// The bytes as a list of decimal values: "[35 35 48 ...]".
std::string FormatBytes(std::string_view data);
// The call stack of the calling thread, one frame per line.
std::string CurrentStack();
// A value of a point field in its default text form.
std::string FormatAny(const Any& v);

}  // namespace hj::station
