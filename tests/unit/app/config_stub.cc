// TEMPORARY: stands in for the configuration loader until it lands.
#include <mutex>

#include "runtime/config/config.h"

namespace hj::config {
namespace {
std::mutex gMu;
std::string gGroup;
}  // namespace
Config& Cfg() {
  static Config c;
  return c;
}
std::string GroupID() {
  std::lock_guard lk(gMu);
  return gGroup;
}
void SetGroupID(std::string g) {
  std::lock_guard lk(gMu);
  gGroup = std::move(g);
}
}  // namespace hj::config
