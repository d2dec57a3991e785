// The SM4 keys of encrypted stations, read from the key file (a YAML mapping
// MN -> 16-character key). The file is a secret: its keys are never logged
// nor shown anywhere, errors name only the file, the station and the line,
// and a file that other users could read is refused.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "station/protocol/hj212.h"

namespace hj::station {

using KeyTable = std::map<std::string, protocol::Sm4Key, std::less<>>;

// Reads and checks the key file: a regular file without read access for
// group and others, holding a YAML mapping (an empty file is an empty
// mapping) whose values are exactly 16 bytes.
Result<KeyTable> ReadKeyFile(const std::string& path);

class KeyStore final : public protocol::KeyLookup {
 public:
  // Reads `path` and replaces the keys; on failure the keys stay as they
  // were. An empty path clears them. The path is remembered for Reload.
  Status Load(const std::string& path);
  // Reads the remembered path again (nothing to do when it is empty).
  Status Reload();
  bool Find(std::string_view mn, protocol::Sm4Key& key) const override;
  std::size_t Size() const;
  // Whether any station has a key (cheap: no lock).
  bool HasKeys() const { return count_.load(std::memory_order_relaxed) != 0; }
  std::string Path() const;

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<const KeyTable> keys_;
  std::atomic<std::size_t> count_{0};
};

// The keys of the process's station connections.
KeyStore& StationKeys();

// Loads the process's keys from `path` (setting station.keyFile) at start;
// when that fails, writes the reason on standard error and ends the process
// with status 2. Nothing to do for an empty path.
void LoadStationKeysOrExit(const std::string& path);

// Re-reads the process's key file (on SIGHUP) and logs the outcome: the
// number of stations, or the reason when the old keys stay in force.
void ReloadStationKeys();

}  // namespace hj::station
