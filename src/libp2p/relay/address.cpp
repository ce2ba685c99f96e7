/*
 * Splits and builds addresses that reach a peer through a relay. Parsing finds the one circuit
 * component and reads outwards from it: the relay's id just before, the relay's own address before
 * that, and an optional destination after. The two builders put the same parts together in that
 * order.
 */
#include "libp2p/relay/address.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::relay {

using multiaddr::Code;
using multiaddr::Component;

namespace {
Component p2p_component(const PeerId& peer) {
  // A PeerId's bytes are always a valid /p2p value.
  return Component::from_value(Code::P2p, peer.to_bytes()).value();
}
}  // namespace

bool is_circuit_address(const Multiaddr& addr) { return addr.contains(Code::P2pCircuit); }

Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr) {
  const auto& c = addr.components();
  // The component count stands for "none found yet"; a second circuit component is noticed because
  // this has already changed.
  std::size_t circuit = c.size();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].code() != Code::P2pCircuit) continue;
    if (circuit != c.size()) return make_error(fmt::format("{}: a circuit through a circuit is not supported", addr));
    circuit = i;
  }
  if (circuit == c.size()) return make_error(fmt::format("{} is not a circuit address", addr));
  // Testing for 0 first keeps the index below from wrapping when the address starts with the
  // circuit.
  if (circuit == 0 || c[circuit - 1].code() != Code::P2p) {
    return make_error(fmt::format("{}: the relay's /p2p component must come before /p2p-circuit", addr));
  }
  auto relay = PeerId::from_bytes(c[circuit - 1].value());
  if (!relay) return relay.error().context(fmt::format("{}: relay peer id", addr));
  Multiaddr relay_addr(std::vector<Component>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(circuit - 1)));
  // For /ip4/<a>/tcp/<n>/p2p/<relay>/p2p-circuit/p2p/<dest>, the size is 5 and the circuit is at
  // 3, so two components form the relay address and rest is 5 - 3 - 1 = 1.
  std::size_t rest = c.size() - circuit - 1;
  if (rest > 1 || (rest == 1 && c.back().code() != Code::P2p)) {
    return make_error(fmt::format("{}: only /p2p/<destination> may follow /p2p-circuit", addr));
  }
  std::optional<PeerId> destination;
  if (rest == 1) {
    auto dest = PeerId::from_bytes(c.back().value());
    if (!dest) return dest.error().context(fmt::format("{}: destination peer id", addr));
    destination = std::move(*dest);
  }
  return CircuitAddress{std::move(relay_addr), std::move(*relay), std::move(destination)};
}

Multiaddr circuit_listen_address(const Multiaddr& relay_addr, const PeerId& relay) {
  return relay_addr.encapsulate(p2p_component(relay)).encapsulate(Component::without_value(Code::P2pCircuit));
}

Multiaddr circuit_peer_address(const Multiaddr& relay_addr, const PeerId& relay, const PeerId& peer) {
  return circuit_listen_address(relay_addr, relay).encapsulate(p2p_component(peer));
}

}  // namespace vellumark::libp2p::relay
