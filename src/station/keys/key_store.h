// The SM4 keys of encrypted stations, read from the key file (a YAML mapping
// MN -> 16-character key, or to two keys while one is replaced). The file is
// a secret: its keys are never logged nor shown anywhere, errors name only
// the file and the line, and a file that other users could read or write is
// refused.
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

// MN -> its keys (the one in use first, then the one it replaces).
using KeyTable = std::map<std::string, protocol::Sm4Keys, std::less<>>;

struct KeyFile {
  KeyTable table;
  // The file holds no mapping at all (empty, or only comments), unlike a
  // file that says "{}".
  bool blank = false;
};

// Reads and checks the key file: a regular file that neither group nor
// others may read or write, holding a YAML mapping MN -> key, or MN -> [new
// key, old key] while a key is being replaced; every key exactly 16 bytes.
// Errors name the file and the line, never an MN or a key.
Result<KeyFile> ReadKeyFile(const std::string& path);
// The checks of ReadKeyFile on the text of a key file; `path` names the file
// in errors.
Result<KeyFile> ParseKeyFile(const std::string& text, const std::string& path);

class KeyStore final : public protocol::KeyLookup {
 public:
  // Reads `path` and replaces the keys; on failure the keys stay as they
  // were. An empty path clears them. The path is remembered for Reload.
  Status Load(const std::string& path);
  // Reads the remembered path again (nothing to do when it is empty). A
  // blank file while keys are in force leaves them in force and says why in
  // `warning`; a file that says "{}" clears them.
  Status Reload(std::string* warning = nullptr);
  bool Find(std::string_view mn, protocol::Sm4Keys& keys) const override;
  std::size_t Size() const;
  // Whether any station has a key (cheap: no lock).
  bool HasKeys() const { return count_.load(std::memory_order_relaxed) != 0; }
  std::string Path() const;

 private:
  Status Replace(const std::string& path, bool keepOnBlank, std::string* warning);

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
// number of stations, or the reason when the old keys stay in force (a
// warning for a blank file, an error for one that cannot be used).
void ReloadStationKeys();

}  // namespace hj::station
