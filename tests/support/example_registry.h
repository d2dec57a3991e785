// The station device registry of a start configuration file, as the driver
// builds it at start (the tests use examples/start-config.json). Header only:
// the station tests link the station libraries, the support library does not.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "station/model/driver_instance.h"
#include "station/server/device_mgr.h"

namespace hj::test {

inline std::shared_ptr<station::DeviceMgr> RegistryOf(const std::string& startConfigPath) {
  std::ifstream f(startConfigPath);
  std::stringstream ss;
  ss << f.rdbuf();
  auto inst = station::DecodeDriverInstance(ss.str());
  EXPECT_TRUE(inst.ok()) << startConfigPath;
  std::vector<station::RegisteredDevice> devices;
  if (inst.ok())
    for (const station::Table& t : inst->Tables)
      for (station::RegisteredDevice& d : station::RegisteredDevice::FromTable(t))
        devices.push_back(std::move(d));
  return station::DeviceMgr::NewDeviceMgr(Context(), std::move(devices));
}

}  // namespace hj::test
