// Reading and writing tag definitions as JSON.
#pragma once

#include "common/error.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "runtime/contract/tag.h"

namespace hj {

// Record decoders for the generic list/optional readers of common/json_read.h
// (found by argument-dependent lookup), with its member rules: exact names
// first, else any letter case; members applied in document order; null or
// missing members leave the target as it is; a member of the wrong JSON type
// fails the whole decode.
Status Decode(const json::Value& v, std::string_view field, hj::TagValue& out);
Status Decode(const json::Value& v, std::string_view field, hj::RangeCondition& out);
Status Decode(const json::Value& v, std::string_view field, hj::Range& out);
Status Decode(const json::Value& v, std::string_view field, hj::Tag& out);

namespace convert {

// Decodes one tag object ("id", "name", "tagValue", "fixed", "mod", "range")
// into `out`. A null `obj` decodes nothing.
Status DecodeTag(const json::Value& obj, hj::Tag& out);

// Writes the members id, name, tagValue, fixed, mod and range of `t` into the
// object the writer has open. Absent optional members are written as null.
void WriteTagMembers(json::Writer& w, const hj::Tag& t);

// Writes a TagValue / Range record as a JSON object.
void WriteTagValue(json::Writer& w, const hj::TagValue& v);
void WriteRange(json::Writer& w, const hj::Range& r);

}  // namespace convert
}  // namespace hj
