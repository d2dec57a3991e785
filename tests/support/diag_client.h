// Reading a running driver's diagnostic server from tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace hj::test {

// GET `path` of the diagnostic server on 127.0.0.1:port; the body, or empty
// when the request failed or was not answered with 200.
std::string DiagGet(int port, const std::string& path);
// /debug/vars as JSON (an empty object when unavailable).
nlohmann::json DiagVars(int port);
// One figure of /debug/vars; -1 when absent.
double DiagVar(int port, const std::string& name);

}  // namespace hj::test
