/*
 * Builds the reply frames for stations: the public answer functions choose the CN, AnswerWith
 * writes the data segment from the peeked header, and FrameOf adds the length and CRC around it.
 */
#include <fmt/format.h>

#include "station/protocol/hj212.h"

namespace hj::protocol {

std::string FrameOf(std::string_view segment) {
  return fmt::format("##{:04}{}{:04X}\r\n", segment.size(), segment, CalCrc(segment));
}

namespace {

std::string AnswerWith(const FrameHeader& h, std::int64_t cn) {
  // The answer speaks the frame's own version.
  const std::int64_t flag = Is2025(h.Flag) ? 8 : 4;
  std::string seg;
  // A null view means the field was absent; one sent empty is still echoed, as "QN=;".
  if (h.QN.data()) seg = fmt::format("QN={};", h.QN);
  seg += fmt::format("ST=91;CN={};", cn);
  if (h.PW.data()) seg += fmt::format("PW={};", h.PW);
  seg += fmt::format("MN={};Flag={};CP=&&&&", h.MN, flag);
  return FrameOf(seg);
}

}  // namespace

std::optional<std::string> AnswerFor(const FrameHeader& h) {
  if (!AnswerWanted(h.Flag)) return std::nullopt;
  if (IsDataUpload(h.CN)) return AnswerWith(h, 9014);
  if (h.CN == 9015) return AnswerWith(h, 9013);
  return std::nullopt;
}

std::string NotificationAnswer(const FrameHeader& h) {
  return AnswerWith(h, 9013);
}

}  // namespace hj::protocol
