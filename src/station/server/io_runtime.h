// The threads of the station server, shared by every server of the process:
// one Asio io_context run by one thread per core ("io-0", "io-1", …). Each
// connection's frames are cut, parsed, converted and handed to the outbox
// on the thread that read them: no hand-off per frame, and a station's
// frames stay in order.
#pragma once

#include <asio/io_context.hpp>

namespace hj::station {

// The process-wide io_context, run by IoThreadCount() threads started on
// first use.
asio::io_context& IoContext();
int IoThreadCount();

}  // namespace hj::station
