/*
 * Walks the transports in the order given and hands each address to the first that claims it.
 * Whatever that transport returns is final: when its dial or listen fails, the ones after it are
 * not tried.
 */
#include "libp2p/transport/transport_set.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::transport {

bool TransportSet::can_dial(const Multiaddr& addr) const {
  for (const auto& t : transports_) {
    if (t->can_dial(addr)) return true;
  }
  return false;
}

bool TransportSet::can_listen(const Multiaddr& addr) const {
  for (const auto& t : transports_) {
    if (t->can_listen(addr)) return true;
  }
  return false;
}

boost::asio::awaitable<Result<Connection>> TransportSet::dial(Multiaddr addr) {
  for (const auto& t : transports_) {
    // The address is moved only once a transport has claimed it, so the error below still formats
    // it whole.
    if (t->can_dial(addr)) co_return co_await t->dial(std::move(addr));
  }
  co_return make_error(fmt::format("no transport for {}", addr));
}

Result<ListenerPtr> TransportSet::listen(const Multiaddr& addr) {
  for (const auto& t : transports_) {
    if (t->can_listen(addr)) return t->listen(addr);
  }
  return make_error(fmt::format("no transport can listen on {}", addr));
}

}  // namespace vellumark::libp2p::transport
