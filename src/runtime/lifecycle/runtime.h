// The application lifecycle: NewApp builds the runtime application from the
// process configuration; Start runs the driver until a signal and shuts down
// in order.
#pragma once

#include <csignal>
#include <memory>

#include "runtime/app/application.h"
#include "runtime/contract/driver.h"

namespace hj::lifecycle {

// Blocks SIGINT and SIGTERM in the calling thread. Call first thing in main,
// before any thread exists, so every thread inherits the mask and Start can
// take the signals with sigwait.
void BlockTerminationSignals();

class Runtime : public app::Application {
 public:
  using app::Application::Application;
  // Starts the platform link (or, in standalone mode, applies the start
  // configuration file), waits for SIGINT/SIGTERM, stops the driver, the link
  // and the message queue, and ends the process with status 0.
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
};

// Checks the identity settings, initialises the logger, connects the message
// queue and, when pprof.enable is set, starts the diagnostic server. Ends the
// process with status 2 when it cannot.
std::shared_ptr<Runtime> NewApp();

// Serves the diagnostic pages on ":10002" in a task of its own; a failure is
// logged and the process goes on.
void StartProfilingPort();

}  // namespace hj::lifecycle
