/*
 * Turns transport calls into calls on the relay client: the address is parsed, the weak client_ is
 * locked, and the parsed parts are moved on to it, with an error returned when either step fails.
 */
#include "libp2p/relay/transport.hpp"

#include "libp2p/relay/address.hpp"
#include "libp2p/relay/client.hpp"

namespace vellumark::libp2p::relay {

bool RelayTransport::can_dial(const Multiaddr& addr) const { return parse_circuit_address(addr).has_value(); }

bool RelayTransport::can_listen(const Multiaddr& addr) const {
  auto c = parse_circuit_address(addr);
  return c && !c->destination;
}

boost::asio::awaitable<Result<transport::Connection>> RelayTransport::dial(Multiaddr addr) {
  auto where = parse_circuit_address(addr);
  if (!where) co_return where.error();
  auto client = client_.lock();
  if (!client) co_return make_error("the relay client is not running");
  // The local client pointer lives in the coroutine frame, so the Client stays alive until the
  // dial has finished.
  auto op = client->dial_circuit(std::move(*where));
  co_return co_await std::move(op);
}

Result<transport::ListenerPtr> RelayTransport::listen(const Multiaddr& addr) {
  auto where = parse_circuit_address(addr);
  if (!where) return where.error();
  if (where->destination) return make_error("listen on a circuit address without a destination");
  auto client = client_.lock();
  if (!client) return make_error("the relay client is not running");
  return client->listen_circuit(std::move(*where));
}

}  // namespace vellumark::libp2p::relay
