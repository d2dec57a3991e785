// What station connections may hold and for how long: the largest frame
// buffer of one connection, one process-wide budget for the buffers that
// grow beyond their first kilobyte, the frame and idle timeouts, and giving
// freed memory back to the system after a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "runtime/config/config.h"

namespace hj::station {

// The longest HJ 212 frame is "##", four length digits, 9,999 bytes of data
// segment, the CRC and CR LF: 10,011 bytes. A connection's frame limit
// (`bufferSize`) is cut to 32 KiB, which still holds three such frames (the
// size advised for `bufferSize`); more only lets a station that never ends
// its frame take memory.
inline constexpr std::int64_t kMaxBufferSize = 32 * 1024;

// Each connection reads into its own first buffer of 1 KiB, which holds
// every frame of real traffic. Buffers grown beyond that (long frames,
// unfinished ones, bytes that are no frame) come out of one budget for the
// whole process. 64 MiB lets 2,048 connections hold the largest buffer at
// the same time, far more than real stations ever do, and bounds what
// hostile ones can take to a figure a small VM can spare.
inline constexpr std::int64_t kDefaultBufferBudget = 64 << 20;

struct ConnectionLimits {
  // Unfinished frame bytes waiting this long end the connection; 0: never.
  std::chrono::milliseconds frameTimeout{60'000};
  // No complete frame for this long ends the connection; 0: never.
  std::chrono::milliseconds idleTimeout{0};
  // Bytes of grown buffers of all connections together; 0 or less: the
  // default.
  std::int64_t bufferBudget = kDefaultBufferBudget;
};

// Checks the station settings of the process configuration at start:
// durations and counts that cannot be negative (0 turns the timeout or the
// de-duplication off), a buffer budget above zero. The error names the
// setting and its value.
Status CheckStationSettings(const config::Station& settings);

// Process-wide; servers created afterwards use the timeouts, the budget
// applies at once.
void SetConnectionLimits(const ConnectionLimits& limits);
ConnectionLimits GetConnectionLimits();

// The budget of grown buffers. Reserve adds `bytes` unless that would go
// beyond the budget (then nothing is added and false returned); Release
// gives them back.
bool ReserveBufferBytes(std::int64_t bytes);
void ReleaseBufferBytes(std::int64_t bytes);
// Bytes reserved now, and the budget.
std::int64_t BufferBytesInUse();
std::int64_t BufferBudget();

// Freed connection memory is noted here; TrimFreedMemory, called from a
// low-frequency timer, hands free heap pages back to the system once at
// least `threshold` bytes were noted since the last time, and returns
// whether it did.
void NoteFreedBytes(std::size_t bytes);
bool TrimFreedMemory(std::size_t threshold = 1 << 20);

// Milliseconds of the monotonic clock at its coarse resolution (a few ms):
// cheap enough for every read.
std::int64_t CoarseNowMs();

}  // namespace hj::station
