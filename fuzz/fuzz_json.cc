// libFuzzer target: the JSON reader of the start configuration. Arbitrary
// bytes through json::Parse, the plain-document conversion and the decoder
// of the start configuration with the merge of table defaults.
//
// Checks: nothing crashes or leaks; a document that the strict grammar
// accepts (valid UTF-8, no lone surrogates, numbers within the double range)
// and that nests no deeper than the reader's limit is also read by ours,
// with the same plain value; the decoder fails only with an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "station/model/driver_instance.h"
#include "station/model/merge_config.h"

namespace {

// Brackets outside strings, an upper bound of the nesting depth.
int MaxDepth(std::string_view s) {
  int depth = 0, max = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') {
      ++depth;
      if (depth > max) max = depth;
    }
    if (c == ']' || c == '}') --depth;
  }
  return max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = hj::json::Parse(text);

  nlohmann::json strict;
  bool strictOk = false;
  // The reference stops reading at a NUL byte as if the text ended there; a
  // JSON text can hold none (not even inside strings), so such texts are
  // compared only for not crashing.
  if (text.find('\0') == std::string_view::npos && MaxDepth(text) <= hj::json::kMaxDepth) {
    strict = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    strictOk = !strict.is_discarded();
  }
  if (strictOk) {
    if (!parsed.ok()) __builtin_trap();
    auto plain = hj::json::ToPlain(parsed.value());
    if (!plain.ok() || plain.value() != strict) __builtin_trap();
  } else if (parsed.ok()) {
    (void)hj::json::ToPlain(parsed.value());
  }

  auto inst = hj::station::DecodeDriverInstance(text);
  if (inst.ok()) {
    for (const auto& table : inst->Tables) (void)hj::station::mergeConfig(table);
  }
  return 0;
}
