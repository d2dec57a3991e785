// The outbox's disk mirror: append-only segment files in one folder, so that
// messages accepted for publication survive a crash (kill -9) or a restart
// and are replayed in order at the next start.
//
// Every accepted message is written to the current segment before Append
// returns (it survives the process being killed); Sync makes what was
// written durable (survives power loss). A record is length-prefixed and
// carries a checksum; a torn or corrupt record found on opening is skipped
// with a warning. Segments whose records are all delivered are removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "runtime/mq/mq.h"

namespace hj::outbox {

// One message of the outbox.
struct Record {
  std::uint64_t seq = 0;  // increasing, unique over the life of the folder
  mq::TopicParts topic;
  std::string payload;
  std::string messageId;  // may be empty
};

class Spool {
 public:
  virtual ~Spool() = default;

  // Creates the folder if needed and reads it: `replay` receives the records
  // not yet delivered, in seq order. Fails (with the path and the reason)
  // when the folder cannot be created, read or written, or is in use by
  // another process. maxDiskBytes <= 0: no limit.
  static Result<std::unique_ptr<Spool>> Open(const std::string& dir, std::int64_t maxDiskBytes,
                                             std::vector<Record>& replay);

  // Writes one record (seq greater than every earlier one). Fails without
  // writing when the folder would grow past maxDiskBytes, or on a write error.
  virtual Status Append(const Record& r) = 0;
  // Every record with seq <= upTo is delivered (called with increasing
  // values): fully delivered segments are removed, and the mark is kept so
  // that a restart does not replay them.
  virtual Status Delivered(std::uint64_t upTo) = 0;
  // Makes everything written so far durable (fdatasync).
  virtual Status Sync() = 0;
  // Bytes of the folder's segment files.
  virtual std::int64_t DiskBytes() const = 0;
  // Highest seq the folder has seen: written to a segment or marked
  // delivered, including before the last restart. New records must be
  // numbered above it; a number at or below it may already be covered by the
  // delivered mark, which would drop the record at the next start.
  virtual std::uint64_t LastSeq() const = 0;
};

}  // namespace hj::outbox
