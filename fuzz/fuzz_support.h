// Pieces the libFuzzer targets share: a logger that writes nothing, and
// feeding a stream to a frame reader in reads of pseudo-random sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "runtime/log/logger.h"
#include "station/protocol/hj212.h"

namespace hj::fuzz {

// The process logger in JSON, written nowhere: the targets log on bad input.
inline void QuietLogs() {
  struct NullSink : log::Sink {
    void Write(std::string_view) override {}
  };
  log::Config cfg;
  cfg.Format = "json";
  log::InitLoggerWithSink(cfg, std::make_shared<NullSink>());
}

// One read of `stream` from `off` into `r`: the whole rest when `oneRead`,
// else between 1 and `maxRead` bytes as drawn from `seed`; always at most
// what the reader offers. The reader asked for more, so it offers room.
inline void FeedRead(protocol::FrameReader& r, std::string_view stream, std::size_t& off,
                     std::uint32_t& seed, bool oneRead, std::size_t maxRead) {
  seed = seed * 1103515245u + 12345u;
  const std::size_t want = oneRead ? stream.size() : 1 + (seed >> 16) % maxRead;
  const std::size_t n = std::min({want, r.SpaceSize(), stream.size() - off});
  if (n == 0) std::abort();  // NeedMore always leaves room
  std::memcpy(r.SpaceData(), stream.data() + off, n);
  r.Commit(n);
  off += n;
}

}  // namespace hj::fuzz
