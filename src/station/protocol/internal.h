// Internals of the codec shared between its files and its tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hj::protocol::detail {

using PairView = std::pair<std::string_view, std::string_view>;

struct PackageView {
  std::string_view QN;
  std::int64_t ST = 0;
  std::int64_t CN = 0;
  std::string_view MN;
  std::string_view PW;
  std::int64_t PNum = 0;
  std::int64_t Flag = 0;
  bool hasPackage = false;  // package 1 present (PNum >= 1)
  // The CP pairs in the order met, one per key, each with its last value.
  // Filled whatever PNum says; only meaningful when hasPackage.
  std::vector<PairView>* pairs = nullptr;
};

// Envelope check then field extraction into `out`; `out.pairs` must point to
// a vector that receives the pairs (cleared first).
Status DecodeView(std::string_view frame, PackageView& out);

// Whether the data segment of `frame` (from "##" through CR LF) holds a byte
// outside printable ASCII, which no plain frame does.
bool BinaryDataArea(std::string_view frame);

// Go-style integer reading: optional sign, decimal digits, int64 range.
bool ParseInt(std::string_view s, std::int64_t& v);

// Error with a FrameErrorPayload of the given kind.
Error FrameError(int kind, std::string message, const Error* cause = nullptr);

// Reads a whole text as a double: optional sign, digits with optional
// fraction, optional exponent, or inf/infinity (signed or not)/nan in any
// case. Anything else, blanks included, or overflow fails with a text for
// people; an underflow gives the nearest representable value.
Status ParseFloat64(std::string_view s, double& v);

// Local wall time (seconds of a proleptic Gregorian calendar read as if it
// were UTC) to seconds since the epoch in the host's zone: the offset in force
// at the wall time read as an instant is taken, unless the instant it gives
// lies in a period with another offset, whose offset is then taken. Outside
// clock changes this is the one answer; a time in a gap is moved by the gap.
std::int64_t LocalToUnix(std::int64_t localSeconds);

// `s` without surrounding blanks (space, tab, CR, LF, VT, FF).
std::string_view TrimBlank(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace hj::protocol::detail
