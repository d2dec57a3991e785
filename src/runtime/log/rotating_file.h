// Size-rotating log file writer with gzip compression of backups.
#pragma once

#include <memory>

#include "runtime/log/logger.h"

namespace hj::log {

// A sink appending to cfg.OutputFile, rotated at cfg.RotationSize MiB (100 when
// 0). Backups are named <base>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext>; a background
// task deletes backups beyond RotationCount and older than MaxAge days and
// gzips the rest.
std::shared_ptr<Sink> NewRotatingFileSink(const Config& cfg);

}  // namespace hj::log
