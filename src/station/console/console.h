// The station console: one page (HTML, JavaScript and CSS compiled into the
// program) and the JSON it reads, served by the diagnostic server.
//   GET  /, /ui/            the page; /ui/console.js, /ui/console.css
//   GET  /debug/console     what the page may offer (commands) and the limits
//   GET  /debug/stations/MN one station: its devices and tags as configured,
//                           its last frames and what became of each
//   POST /debug/decode      frames (text or hex) decoded by the driver's codec
//                           and matched against the configuration; nothing
//                           is published
// Station passwords (PW) are masked in everything shown; keys never appear.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/diag/diag_server.h"

namespace hj::station {

class DeviceMgr;

namespace console {

struct Options {
  // The device registry in force (null while no configuration runs).
  std::function<std::shared_ptr<const DeviceMgr>()> registry;
  // Whether the command endpoint (POST /stations/{mn}/commands) is served:
  // the page then offers command buttons to an operator with its token.
  bool commands = false;
  std::string version;
};

// Adds the console's pages to every diagnostic server.
void Install(Options options);

// The page bodies, also used by tests.
std::string StationJson(std::string_view mn, const DeviceMgr* mgr);
diag::PageResponse Decode(std::string_view body, const DeviceMgr* mgr);
std::string CapabilitiesJson(const Options& options);

// The page's files as compiled in (path below /ui/, e.g. "console.js").
struct Asset {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};
const Asset* FindAsset(std::string_view path);
// Bytes of all the page's files together.
std::size_t PageBytes();

// Most frames one decode request takes.
inline constexpr std::size_t kMaxDecodeFrames = 32;

}  // namespace console
}  // namespace hj::station
