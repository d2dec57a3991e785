// Service readiness for systemd (Type=notify) and the start configuration's
// station list for the diagnostic pages.
//
// READY=1 goes to the service manager once, when the broker connection is up
// and the station server listens; both events call MaybeNotifyReady. Without
// NOTIFY_SOCKET (not started by systemd) the notifications do nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/contract/driver.h"

namespace hj::lifecycle {

// Wraps a driver: every call is forwarded; a Start that succeeded marks the
// station server as listening, hands the configuration's MNs to the
// diagnostic pages and may send READY=1. A Stop clears the mark.
std::shared_ptr<Driver> WatchDriver(std::shared_ptr<Driver> driver);

// Sends READY=1 (once per process) when the broker is connected and the
// station server listens.
void MaybeNotifyReady();

// Tells the service manager that the process is shutting down.
void NotifyStopping();

// The station MNs of a start configuration: each device's "customID" with
// blanks trimmed, or its "id" when that is empty. Unreadable parts are skipped
// (the driver's own decoding reports them).
std::vector<std::string> StartConfigMns(std::string_view raw);

}  // namespace hj::lifecycle
