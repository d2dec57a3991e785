/*
 * Fetches pages of the diagnostic server over loopback HTTP; DiagVar builds on DiagVars and that
 * on DiagGet, so a failed request ends as an empty body, an empty object or -1.
 */
#include "support/diag_client.h"

#include <httplib.h>

namespace hj::test {

std::string DiagGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  return r && r->status == 200 ? r->body : std::string();
}

nlohmann::json DiagVars(int port) {
  const std::string body = DiagGet(port, "/debug/vars");
  if (body.empty()) return nlohmann::json::object();
  // Without exceptions: a body that is not JSON gives a discarded value, which DiagVar's
  // is_object() check turns into -1.
  return nlohmann::json::parse(body, nullptr, false);
}

double DiagVar(int port, const std::string& name) {
  const nlohmann::json v = DiagVars(port);
  return v.is_object() && v.contains(name) && v[name].is_number() ? v[name].get<double>() : -1;
}

}  // namespace hj::test
