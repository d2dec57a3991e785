// libFuzzer target: arbitrary bytes through the frame reader (with a buffer
// limit and read sizes taken from the input) and every frame through Decode
// and Parse. Checks the reader's invariants on the way.
//
// Input layout: byte 0-1 choose the limit M, byte 2 seeds the read sizes, the
// rest is the byte stream of one connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "station/protocol/crc.h"
#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace {

using hj::protocol::FrameReader;

struct Outcome {
  std::vector<std::string> frames;
  bool failed = false;  // finished with an error
};

// Reads `stream` into a reader with limit m; each read takes between 1 and
// 256 bytes as drawn from `seed`.
Outcome Drain(std::string_view stream, std::size_t m, std::uint32_t seed, bool oneRead) {
  Outcome out;
  FrameReader r(m);
  const std::size_t limit = m > 1024 ? m : 1024;
  std::size_t off = 0;
  for (;;) {
    auto step = r.Next();
    if (r.Buffered() > limit || r.Capacity() > limit) std::abort();
    if (step.state == FrameReader::State::Frame) {
      const std::string_view f = step.frame;
      if (f.size() < 4 || f.substr(0, 2) != "##" || f.substr(f.size() - 2) != "\r\n") std::abort();
      out.frames.emplace_back(f);
      continue;
    }
    if (step.state == FrameReader::State::Finished) {
      out.failed = step.err.has_value();
      return out;
    }
    if (off == stream.size()) {
      r.SetEof();
      continue;
    }
    hj::fuzz::FeedRead(r, stream, off, seed, oneRead, 256);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hj::fuzz::QuietLogs();
  setenv("TZ", "Asia/Shanghai", 1);
  hj::protocol::ReloadLocalTimeZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t m =
      (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8) % 6000;
  const std::uint32_t seed = data[2];
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  Outcome chunked = Drain(stream, m, seed, false);
  // The frames must not depend on how the bytes were cut into reads.
  Outcome whole = Drain(stream, m, 0, true);
  if (chunked.frames != whole.frames || chunked.failed != whole.failed) std::abort();

  for (const std::string& f : chunked.frames) {
    auto parsed = hj::protocol::Parse(f);
    auto decoded = hj::protocol::Decode(f);
    if (parsed.ok()) {
      if (parsed->size() != 1 || !decoded.ok()) std::abort();
    } else if (f.size() >= 8 &&
               (decoded.ok() || decoded.error().message() != parsed.error().message())) {
      std::abort();
    }
    if (!parsed.ok() && hj::protocol::KindOf(parsed.error()) == hj::protocol::FrameErrorKind::None)
      std::abort();
  }
  // Loose pieces of the input through the CRC forms and the scalar parsers.
  if (hj::protocol::crc::Folded(stream) != hj::protocol::crc::Bitwise(stream)) std::abort();
  const std::string_view head = stream.substr(0, 40);
  double v = 0;
  (void)hj::protocol::detail::ParseFloat64(head, v);
  (void)hj::protocol::parseTimeToMilliseconds(head);
  return 0;
}
