// The last DataTime received per (station MN, CN), kept in a file so that a
// gap caused by our own restart can be asked back from the station. Written
// whole (a few thousand lines at most: configured stations only) to a
// temporary file, synced, renamed over the old one and the folder synced, so
// a crash leaves either the old or the new state; a file that does not check
// (its CRC-32 trailer) is ignored with a warning.
//
// Threads: all operations are safe to call from any thread (one mutex);
// Flush does its file I/O outside it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace hj::station {

class DataTimeStore {
 public:
  struct Entry {
    std::int64_t lastMs = 0;  // latest DataTime received, ms since the epoch
    std::int64_t stepMs = 0;  // the station's usual step between DataTimes; 0: unknown
  };
  using Key = std::pair<std::string, std::int64_t>;  // MN, CN

  // A store over `path` (empty: memory only, nothing persisted).
  explicit DataTimeStore(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty store, an unreadable folder an
  // error, a file that fails its check is ignored (the returned text says why).
  Result<std::string> Load();
  // Writes the entries when they changed since the last write.
  Status Flush();

  std::optional<Entry> Get(const Key& k) const;
  void Put(const Key& k, Entry e);
  // Keeps only the entries whose key `keep` accepts.
  template <class F>
  void Retain(F keep) {
    std::lock_guard l(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep(it->first)) {
        ++it;
      } else {
        it = entries_.erase(it);
        dirty_ = true;
      }
    }
  }
  std::size_t Size() const;
  const std::string& Path() const { return path_; }

  // The file's text for `entries` (and back), for tests.
  static std::string Encode(const std::map<Key, Entry>& entries);
  static Result<std::map<Key, Entry>> Decode(std::string_view text);

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  bool dirty_ = false;
  std::mutex writeMu_;  // one Flush at a time
};

}  // namespace hj::station
