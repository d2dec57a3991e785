#include <fmt/format.h>

#include "station/protocol/hj212.h"

namespace hj::protocol {

std::string FrameOf(std::string_view segment) {
  return fmt::format("##{:04}{}{:04X}\r\n", segment.size(), segment, CalCrc(segment));
}

std::optional<std::string> AnswerFor(const FrameHeader& h) {
  if (!AnswerWanted(h.Flag)) return std::nullopt;
  std::int64_t cn = 0;
  std::int64_t flag = 0;
  if (IsDataUpload(h.CN)) {
    cn = 9014;
    flag = Is2025(h.Flag) ? 8 : 4;
  } else if (h.CN == 9015) {
    cn = 9013;
    flag = 8;
  } else {
    return std::nullopt;
  }
  return FrameOf(
      fmt::format("QN={};ST=91;CN={};PW={};MN={};Flag={};CP=&&&&", h.QN, cn, h.PW, h.MN, flag));
}

}  // namespace hj::protocol
