#include "station/server/message_id.h"

#include <openssl/evp.h>

#include <array>
#include <string>

namespace hj::station {

namespace {

// The data area of a frame: "CP=&&" up to and including the last "&&"; the
// whole frame when it has none.
std::string_view DataArea(std::string_view frame) {
  const std::size_t open = frame.find("CP=&&");
  if (open == std::string_view::npos) return frame;
  const std::size_t close = frame.rfind("&&");
  if (close == std::string_view::npos || close < open + 3) return frame.substr(open);
  return frame.substr(open, close + 2 - open);
}

}  // namespace

std::string PointMessageId(std::string_view mn, std::string_view cn, std::string_view frame,
                           std::string_view device) {
  // Each part with its length in front, so that no two different tuples
  // hash the same text.
  std::string text;
  for (std::string_view part : {mn, cn, DataArea(frame), device}) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len < 16)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    id[2 * i] = kHex[md[i] >> 4];
    id[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return id;
}

}  // namespace hj::station
