// The threads of the station server, shared by every server of the process:
// one thread per core ("io-0", "io-1", …), each running its own Asio
// io_context. An accepted connection is given to one of them (round robin)
// and stays there: its frames are cut, parsed, converted and handed to the
// outbox on that thread, without a hand-off per frame and in the order the
// station sent them. One io_context per thread keeps a connection's reads off
// the other threads' epoll and avoids the scheduler's cross-thread wake-ups.
// Listeners and the servers' timers run on one more thread, "accept".
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace hj::station {

// The io_context of the thread "accept": listeners and the servers' timers.
asio::io_context& IoContext();
// The io_context for the next accepted connection, round robin over the
// I/O threads.
asio::io_context& NextIoContext();
int IoThreadCount();

// After a wake-up an I/O thread handles what became ready on its connections
// once per tick until a pass finds nothing (`station.readTick`); 0: each
// readiness at once. Applies from each thread's next pass.
inline constexpr std::chrono::milliseconds kDefaultReadTick{20};
void SetReadTick(std::chrono::microseconds tick);

// Threads reading the stations (`station.ioThreads`), besides "accept"; 0:
// half the cores, at least one. Only before the threads start (the first
// IoContext or NextIoContext): false, and nothing changed, afterwards.
inline constexpr int kMaxIoThreads = 256;
bool SetIoThreads(int n);

}  // namespace hj::station
