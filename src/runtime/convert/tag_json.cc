/*
 * Turns tag records into JSON and back, with one function for each record. Decoding enters at
 * DecodeTag and goes down through json::Get, which reaches the Decode overloads for nested
 * records; the first failing member ends the decode, and members stored before it keep their new
 * values. Writing enters at WriteTagMembers and nests the other writers inside an object the
 * caller has opened. Both directions use the same member names, so a name changed on one side has
 * to change on the other.
 */
#include "runtime/convert/tag_json.h"

#include "common/json_read.h"

namespace hj {

namespace {
// The key is written in either case. The test is on the optional, not on the number, so a stored 0
// comes out as 0 and only an empty optional as null.
template <class T>
void OptFloat(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v)
    w.Float64(*v);
  else
    w.Null();
}
}  // namespace

// Null is tested before the object check, because a null is no object and would otherwise end as a
// type error. It succeeds and leaves `out` untouched.
Status Decode(const json::Value& v, std::string_view field, hj::TagValue& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "TagValue");
  HJ_RETURN_IF_ERROR(json::Get(v, "minValue", out.MinValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "maxValue", out.MaxValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "minRaw", out.MinRaw));
  HJ_RETURN_IF_ERROR(json::Get(v, "maxRaw", out.MaxRaw));
  return OkStatus();
}

// Reached for each element of a range's "conditions" list. The members are stored as read, without
// comparing mode, condition and bounds with one another.
Status Decode(const json::Value& v, std::string_view field, hj::RangeCondition& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "RangeCondition");
  HJ_RETURN_IF_ERROR(json::Get(v, "mode", out.Mode));
  HJ_RETURN_IF_ERROR(json::Get(v, "condition", out.Condition));
  HJ_RETURN_IF_ERROR(json::Get(v, "minValue", out.MinValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "maxValue", out.MaxValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "value", out.Value));
  HJ_RETURN_IF_ERROR(json::Get(v, "defaultCondition", out.DefaultCondition));
  HJ_RETURN_IF_ERROR(json::Get(v, "invalidType", out.InvalidType));
  return OkStatus();
}

Status Decode(const json::Value& v, std::string_view field, hj::Range& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "Range");
  HJ_RETURN_IF_ERROR(json::Get(v, "method", out.Method));
  HJ_RETURN_IF_ERROR(json::Get(v, "minValue", out.MinValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "maxValue", out.MaxValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "conditions", out.Conditions));
  HJ_RETURN_IF_ERROR(json::Get(v, "active", out.Active));
  HJ_RETURN_IF_ERROR(json::Get(v, "fixedValue", out.FixedValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "invalidAction", out.InvalidAction));
  return OkStatus();
}

// "tagValue" and "range" are optional records decoded by the overloads above. When they are null
// or missing in the text, an empty optional stays empty, and WriteTagMembers writes it as null
// again.
Status Decode(const json::Value& v, std::string_view field, hj::Tag& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return json::TypeError(v, field, "Tag");
  HJ_RETURN_IF_ERROR(json::Get(v, "id", out.ID));
  HJ_RETURN_IF_ERROR(json::Get(v, "name", out.Name));
  HJ_RETURN_IF_ERROR(json::Get(v, "tagValue", out.TagValue));
  HJ_RETURN_IF_ERROR(json::Get(v, "fixed", out.Fixed));
  HJ_RETURN_IF_ERROR(json::Get(v, "mod", out.Mod));
  HJ_RETURN_IF_ERROR(json::Get(v, "range", out.Range));
  return OkStatus();
}

namespace convert {

// "tag" is the field name a type error carries when `obj` itself is not an object.
Status DecodeTag(const json::Value& obj, hj::Tag& out) {
  return Decode(obj, "tag", out);
}

void WriteTagValue(json::Writer& w, const hj::TagValue& v) {
  w.BeginObject();
  OptFloat(w, "minValue", v.MinValue);
  OptFloat(w, "maxValue", v.MaxValue);
  OptFloat(w, "minRaw", v.MinRaw);
  OptFloat(w, "maxRaw", v.MaxRaw);
  w.EndObject();
}

void WriteRange(json::Writer& w, const hj::Range& r) {
  w.BeginObject();
  w.Key("method").String(r.Method);
  OptFloat(w, "minValue", r.MinValue);
  OptFloat(w, "maxValue", r.MaxValue);
  w.Key("conditions");
  if (r.Conditions.empty()) {
    // An empty list is indistinguishable from no list: written as null.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : r.Conditions) {
      w.BeginObject();
      w.Key("mode").String(c.Mode);
      w.Key("condition").String(c.Condition);
      OptFloat(w, "minValue", c.MinValue);
      OptFloat(w, "maxValue", c.MaxValue);
      OptFloat(w, "value", c.Value);
      // A plain bool, so this member is true or false and has no null form, unlike the bounds
      // around it.
      w.Key("defaultCondition").Bool(c.DefaultCondition);
      w.Key("invalidType").String(c.InvalidType);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("active").String(r.Active);
  OptFloat(w, "fixedValue", r.FixedValue);
  w.Key("invalidAction").String(r.InvalidAction);
  w.EndObject();
}

// Opens and closes no object, unlike the two writers above, so a caller can put members of its own
// before or after these. Calling it without an open object would leave the keys without a parent.
void WriteTagMembers(json::Writer& w, const hj::Tag& t) {
  w.Key("id").String(t.ID);
  w.Key("name").String(t.Name);
  w.Key("tagValue");
  if (t.TagValue)
    WriteTagValue(w, *t.TagValue);
  else
    w.Null();
  w.Key("fixed");
  if (t.Fixed)
    w.Int(*t.Fixed);
  else
    w.Null();
  OptFloat(w, "mod", t.Mod);
  w.Key("range");
  if (t.Range)
    WriteRange(w, *t.Range);
  else
    w.Null();
}

}  // namespace convert
}  // namespace hj
