// Circuit addresses: "<relay address>/p2p/<relay>/p2p-circuit[/p2p/<destination>]".
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <optional>

namespace vellumark::libp2p::relay {

struct CircuitAddress {
  Multiaddr relay_addr;  // how to reach the relay, without /p2p/<relay>; empty: by its peer id alone
  PeerId relay;
  std::optional<PeerId> destination;
};

// Whether the address goes through a relay at all (has a /p2p-circuit component).
bool is_circuit_address(const Multiaddr& addr);

// Splits a circuit address. Refused: no /p2p-circuit, no /p2p/<relay> right before it, more
// than a trailing /p2p/<destination> after it, or a circuit through a circuit.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr);

// "<relay addr>/p2p/<relay>/p2p-circuit": what we listen on through that relay.
Multiaddr circuit_listen_address(const Multiaddr& relay_addr, const PeerId& relay);

// The listen address followed by "/p2p/<peer>".
Multiaddr circuit_peer_address(const Multiaddr& relay_addr, const PeerId& relay, const PeerId& peer);

}  // namespace vellumark::libp2p::relay
