// Telling Asio's reactor that a station socket has nothing more to read.
#pragma once

#include <asio/ip/tcp.hpp>

namespace hj::station {

// After a read that returned less than it asked for (or found nothing), the
// socket is drained: the next asynchronous read on it waits for readiness
// instead of first trying a read that fails with EAGAIN. Asio 1.22's reactor
// tries that read after every completed read unless the read returned
// nothing at all; at a frame per wake-up it is one system call per frame in
// three. Later Asio releases treat a short read as draining the socket,
// which is what this does for 1.22. Call it on the socket's own thread, with
// the socket open and no read pending. A no-op with any other Asio version
// or reactor.
void NoteSocketDrained(asio::ip::tcp::socket& socket);

}  // namespace hj::station
