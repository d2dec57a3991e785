// Temporary lifecycle so that everything links; replaced by the real one.
#include <cstdlib>

#include "runtime/app/application.h"
#include "runtime/log/logger.h"

namespace hj::app {

void Application::Start(std::shared_ptr<Driver>) {
  log::Errorf("not started");
  std::abort();
}

}  // namespace hj::app
