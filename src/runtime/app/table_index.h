// Device-to-table index filled from every start configuration and read by
// point and warning publication when a point names no table. A refill builds
// new maps and swaps them in at once, so readers never see a torn state and
// never wait for a refill.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hj::app {

class TableIndex {
 public:
  // Tables in configuration order, each with its device ids in order.
  using Tables = std::vector<std::pair<std::string, std::vector<std::string>>>;

  enum class Found { None, Ambiguous, One };
  struct Resolution {
    Found found = Found::None;
    std::string table;  // Found::One: the table id
  };

  TableIndex();
  // Replaces both maps: cacheConfig (device -> last table listing it) and
  // cacheConfigNum (device -> every table listing it).
  void Refill(const Tables& tables);
  // Empties both maps.
  void Clear();
  // No entry: None; two or more tables: Ambiguous; otherwise One.
  Resolution Resolve(const std::string& deviceId) const;
  // Raw lookups.
  bool TableOf(const std::string& deviceId, std::string& table) const;
  std::set<std::string> TablesOf(const std::string& deviceId) const;

 private:
  struct Maps {
    std::map<std::string, std::string> cacheConfig;
    std::map<std::string, std::set<std::string>> cacheConfigNum;
  };
  std::shared_ptr<const Maps> Snapshot() const;
  // Held only to copy or replace the pointer: a refill builds its maps
  // outside it. (std::atomic<std::shared_ptr> of this library releases its
  // internal lock with relaxed order on loads, which is a data race for the
  // thread sanitizer.)
  mutable std::mutex mu_;
  std::shared_ptr<const Maps> maps_;
};

}  // namespace hj::app
