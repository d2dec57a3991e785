// Loopback ports for test servers.
#pragma once

#include <chrono>
#include <string>

namespace hj::test {

// A TCP port that was free on every address a moment ago. It lies below the
// kernel's ephemeral range, so no outgoing connection takes it meanwhile, and
// a process is never given the same port twice; another test process may
// still bind it before the caller does.
int FreePort();

// Whether a TCP connection to host:port is accepted.
bool CanConnect(const std::string& host, int port);

// Polls until a TCP connection to host:port is accepted or `timeout` passes.
bool WaitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace hj::test
