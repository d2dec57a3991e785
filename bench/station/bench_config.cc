/*
 * Builds the JSON text of a synthetic start configuration: one table that holds the tags once, and
 * a device list in which each entry carries only its own MN. With 1000 stations and 15 pollutants
 * the text has 15 tags, not 15000.
 */
#include <nlohmann/json.hpp>

#include "harness_app.h"
#include "sim_packets.h"

namespace hj::station::bench {

std::string BenchConfig(int port, int stations, int pollutants, const std::string& mnPattern,
                        long long mnStart, std::int64_t bufferSize) {
  nlohmann::json tags = nlohmann::json::array();
  for (int i = 0; i < pollutants; ++i) {
    std::string code = stationsim::PollutantCode(i);
    tags.push_back({{"id", code + "_rtd"},
                    {"name", code},
                    {"CN", "up2011"},
                    {"pollutantCode", code},
                    {"fieldType", "Rtd"}});
  }
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 0; i < stations; ++i) {
    std::string mn = *stationsim::FormatMn(mnPattern, mnStart + i);
    devices.push_back(
        {{"id", "dev_" + mn}, {"name", mn}, {"device", {{"settings", {{"customID", mn}}}}}});
  }
  // In nlohmann lists a brace pair led by a string becomes an object member; the extra braces
  // after "tables" make an array of one object.
  nlohmann::json config = {
      {"id", "bench"},
      {"groupId", "bench"},
      {"device", {{"settings", {{"port", port}, {"bufferSize", bufferSize}}}}},
      {"tables", {{{"id", "station"}, {"device", {{"tags", tags}}}, {"devices", devices}}}}};
  return config.dump();
}

}  // namespace hj::station::bench
