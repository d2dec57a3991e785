// Loopback ports for test servers.
#pragma once

#include <chrono>
#include <string>

namespace hj::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may still take it before the caller binds it.
int FreePort();

// Whether a TCP connection to host:port is accepted.
bool CanConnect(const std::string& host, int port);

// Polls until a TCP connection to host:port is accepted or `timeout` passes.
bool WaitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace hj::test
