// Size-rotating log file writer with gzip compression of backups.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/log/logger.h"

namespace hj::log {

struct RotatingFileOptions {
  std::string path;
  std::int64_t maxBytes = 100ll << 20;  // rotate before a write would pass this
  std::uint64_t rotationCount = 0;      // backups kept; 0 keeps all
  std::int64_t maxAgeDays = 0;          // 0: no age limit
};

// Appends records to `path` (created, with its folder, when missing). Before a
// write that would make the file larger than maxBytes, the file is moved to
// <base>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext> in the same folder and a new file
// is started. After the first open and after each rotation a background task
// deletes backups beyond the newest rotationCount and older than maxAgeDays
// and gzips the remaining uncompressed ones (".gz" appended, original
// removed). A record larger than maxBytes is not written; errors are dropped.
class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(RotatingFileOptions o);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  void Write(std::string_view record) override;

  // Blocks until no clean-up is requested or running (tests).
  void WaitIdle();

 private:
  bool OpenLocked(std::size_t incoming);
  bool RotateLocked();
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  const RotatingFileOptions opt_;
  std::mutex mu_;  // the file, its size, rotation
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::int64_t lastBackupMs_ = 0;

  std::mutex cmu_;  // clean-up requests
  std::condition_variable ccv_;
  bool pending_ = false;
  bool running_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// A sink appending to cfg.OutputFile, rotated at cfg.RotationSize MiB (100
// when 0), keeping cfg.RotationCount backups and cfg.MaxAge days.
std::shared_ptr<Sink> NewRotatingFileSink(const Config& cfg);

// Creates the folder of `path` when missing and opens the file for appending,
// as the sink does at its first record, so that a log file that cannot be
// written is found at start. The error names the path and the reason.
Status CheckLogFile(const std::string& path);

// The backup name of `path` for a rotation at `unixMillis` (UTC).
std::string BackupName(const std::string& path, std::int64_t unixMillis);

}  // namespace hj::log
