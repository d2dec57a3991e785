// Telling Asio's reactor that a station socket has nothing more to read.
#pragma once

#include <asio/ip/tcp.hpp>

namespace hj::station {

// The next asynchronous read on the socket waits for readiness instead of
// first trying a read that fails with EAGAIN. Asio 1.22's reactor tries that
// read after every completed read unless the read returned nothing at all;
// at a frame per wake-up it is one system call per frame in three. Later Asio
// releases treat a short read as draining the socket, which is what this
// does for 1.22.
//
// Only for a socket known to be empty since the last readiness event the
// thread collected (the wait is edge-triggered: an event already collected
// comes only once): a read in the current handler found it empty or short,
// or a read that itself waited for readiness came back short. Call it on the
// socket's own thread, with the socket open, right before starting the read.
// A no-op with any other Asio version or reactor.
void NoteSocketDrained(asio::ip::tcp::socket& socket);

}  // namespace hj::station
