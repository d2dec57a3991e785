/*
 * Builds one-line texts of records, tags, points, values and bytes by appending to a string, and
 * multi-line texts of call stacks. Lists share one pattern: a bracket, items parted by single
 * spaces, a closing bracket, so an empty list gives "[]". FormatResults builds on FormatResult,
 * and FormatPoint on FormatAny, which hands byte values to FormatBytes.
 */
#include "station/server/format.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace hj::station {

// Walks the cause chain; one recorded stack anywhere in it selects the detailed form of the
// outermost error, not of the cause that holds the stack.
std::string PlusV(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (!e->stack().empty()) return err.Detailed();
  return err.message();
}

namespace {

// A value that is not a double must hold a string, as std::get throws otherwise.
void AppendValue(std::string& out, const protocol::ParseValue& v) {
  if (const double* d = std::get_if<double>(&v))
    fmt::format_to(std::back_inserter(out), "{}", *d);
  else
    out += std::get<std::string>(v);
}

// Sorts pointers to the entries by key, which copies no values and makes the text independent of
// the map's own order: b="N" and a=1.5 give "map[a:1.5 b:N]".
void AppendValues(std::string& out, const protocol::ValueMap& values) {
  std::vector<const std::pair<std::string, protocol::ParseValue>*> items;
  items.reserve(values.size());
  for (const auto& kv : values) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "map[";
  bool first = true;
  for (auto* kv : items) {
    if (!first) out += ' ';
    first = false;
    out += kv->first;
    out += ':';
    AppendValue(out, kv->second);
  }
  out += ']';
}

}  // namespace

std::string FormatResult(const protocol::ParseResult& r, bool plus) {
  std::string out;
  // Doubled braces are fmt's escape for a literal one; the outer brace opened here is closed after
  // the values.
  if (plus)
    fmt::format_to(std::back_inserter(out), "{{ID:{} CID:{} Time:{} CN:{} Values:", r.ID, r.CID,
                   r.Time, r.CN);
  else
    fmt::format_to(std::back_inserter(out), "{{{} {} {} {} ", r.ID, r.CID, r.Time, r.CN);
  AppendValues(out, r.Values);
  out += '}';
  return out;
}

std::string FormatResults(std::span<const protocol::ParseResult> rs, bool plus) {
  std::string out = "[";
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ' ';
    out += FormatResult(rs[i], plus);
  }
  out += ']';
  return out;
}

std::string FormatTags(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    const Tag& t = tags[i];
    fmt::format_to(std::back_inserter(out), "{{ID:{} Name:{} CN:{} PollutantCode:{} FieldType:{}}}",
                   t.ID, t.Name, t.CN, t.PollutantCode, t.FieldType);
  }
  out += ']';
  return out;
}

std::string FormatAny(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Absent:
      return "<nil>";
    case Any::Kind::Int:
    case Any::Kind::Int8:
    case Any::Kind::Int16:
    case Any::Kind::Int32:
    case Any::Kind::Int64:
      return std::to_string(v.i());
    case Any::Kind::Uint:
    case Any::Kind::Uint8:
    case Any::Kind::Uint16:
    case Any::Kind::Uint32:
    case Any::Kind::Uint64:
      return std::to_string(v.u());
    // Formatted as a float, not widened to double, so 0.1f reads "0.1" and not
    // "0.10000000149011612".
    case Any::Kind::Float32:
      return fmt::format("{}", v.f32());
    case Any::Kind::Float64:
      return fmt::format("{}", v.f64());
    case Any::Kind::Bool:
      return v.b() ? "true" : "false";
    case Any::Kind::Bytes:
      return FormatBytes(v.str());
    case Any::Kind::String:
      return v.str();
    // A reference prints as the value it points to, by recursion.
    case Any::Kind::Ref:
      return v.ref() ? FormatAny(*v.ref()) : "<nil>";
    case Any::Kind::Other:
      return v.other() ? v.other()->dump() : "<nil>";
  }
  return "";
}

std::string FormatPoint(const Point& p) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{{{} {} {} [", p.Table, p.ID, p.CID);
  for (std::size_t i = 0; i < p.Fields.size(); ++i) {
    if (i) out += ' ';
    fmt::format_to(std::back_inserter(out), "{{{} {}}}", p.Fields[i].Tag.ID,
                   FormatAny(p.Fields[i].Value));
  }
  fmt::format_to(std::back_inserter(out), "] {} map[", p.UnixTime);
  bool first = true;
  // Without field types the text ends in "map[]}"; entries appear in the map's iteration order,
  // unsorted.
  if (p.FieldTypes) {
    for (const auto& [k, v] : *p.FieldTypes) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
  }
  out += "]}";
  return out;
}

std::string FormatBytes(std::string_view data) {
  std::string out;
  // A byte takes at most three digits and a space, plus the two brackets.
  out.reserve(data.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    // The step through unsigned char keeps bytes above 127 positive where char is signed: 0xFF
    // gives 255.
    fmt::format_to(std::back_inserter(out), "{}",
                   static_cast<unsigned>(static_cast<unsigned char>(data[i])));
  }
  out += ']';
  return out;
}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  // Frame 0 is this function itself, so the list starts at its caller; at most 63 frames remain.
  for (int i = 1; i < n; ++i) {
    if (i > 1) out += '\n';
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are printed then.
    if (names)
      out += names[i];
    else
      fmt::format_to(std::back_inserter(out), "{}", frames[i]);
  }
  // The array and its strings are one malloc block, so a single free releases both, and freeing
  // null does nothing.
  std::free(names);
  return out;
}

}  // namespace hj::station
