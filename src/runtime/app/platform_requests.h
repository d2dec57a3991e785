// The four unary requests a driver can make of the platform, forwarded by the
// runtime application to the platform link.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "runtime/contract/driver.h"

namespace hj::app {

class PlatformRequests {
 public:
  virtual ~PlatformRequests() = default;
  virtual Status WriteEvent(const Context& ctx, const Event& e) = 0;
  virtual Status RunLog(const Context& ctx, const hj::Log& l) = 0;
  virtual Status UpdateTableData(const Context& ctx, const std::string& table,
                                 const std::string& id,
                                 const std::map<std::string, nlohmann::json>& fields) = 0;
  virtual Status FindDevice(const Context& ctx, const std::string& table, const std::string& id,
                            nlohmann::json& out) = 0;
};

}  // namespace hj::app
