// Events of the host itself, posted to the owner's queue.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/types.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::libp2p::swarm {

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Role role;
  Multiaddr address;        // the remote address
  std::size_t established;  // connections to this peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Role role;
  Multiaddr address;
  std::size_t remaining;  // connections to this peer still open
  std::string cause;      // why it ended ("closed by us", "idle timeout", the session's error)
};

struct OutgoingConnectionError {
  std::optional<PeerId> peer;  // the peer dialed, when known
  std::string error;
  std::vector<Multiaddr> addresses;  // the addresses tried, without their /p2p/ part
};

struct IncomingConnectionError {
  Multiaddr local_addr;
  Multiaddr remote_addr;
  std::string error;
};

struct NewListenAddr {
  Multiaddr address;
};

struct ExternalAddrConfirmed {
  Multiaddr address;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                                IncomingConnectionError, NewListenAddr, ExternalAddrConfirmed>;

}  // namespace vellumark::libp2p::swarm
