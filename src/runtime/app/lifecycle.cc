// The application on its own has no lifecycle: the process runs
// hj::lifecycle::Runtime, which overrides Start. Reaching this is a
// programming error, so it ends the process.
#include <cstdlib>

#include "runtime/app/application.h"
#include "runtime/log/logger.h"

namespace hj::app {

void Application::Start(std::shared_ptr<Driver>) {
  log::Errorf("Application::Start: no lifecycle; run the process through hj::lifecycle::Runtime");
  std::abort();
}

}  // namespace hj::app
