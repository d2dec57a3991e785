#include "station/server/socket_drained.h"

#include <asio/version.hpp>

namespace hj::station {

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)

namespace {

// The flag the reactor consults (descriptor_state::try_speculative_) and the
// lock guarding it are private to Asio. An explicit template instantiation
// may name private members; the friend function it defines hands out the
// member pointer.
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Member(Tag) { return M; }
};

using Socket = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
using Reactor = asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;

struct ImplTag {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                            asio::any_io_executor>
      Socket::*;
  friend type Member(ImplTag);
};
template struct Expose<ImplTag, &Socket::impl_>;

struct SpeculativeTag {
  using type = bool (State::*)[Reactor::max_ops];
  friend type Member(SpeculativeTag);
};
template struct Expose<SpeculativeTag, &State::try_speculative_>;

struct MutexTag {
  using type = asio::detail::conditionally_enabled_mutex State::*;
  friend type Member(MutexTag);
};
template struct Expose<MutexTag, &State::mutex_>;

}  // namespace

void NoteSocketDrained(asio::ip::tcp::socket& socket) {
  Socket& base = socket;
  State* state = (base.*Member(ImplTag{})).get_implementation().reactor_data_;
  if (!state) return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(state->*Member(MutexTag{}));
  (state->*Member(SpeculativeTag{}))[Reactor::read_op] = false;
}

#else

void NoteSocketDrained(asio::ip::tcp::socket&) {}

#endif

}  // namespace hj::station
