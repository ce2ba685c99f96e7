// Vocabulary of the host: connection roles, ids and the facts protocols learn about a connection.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace vellumark::libp2p::swarm {

// Which side opened the connection.
enum class Role : std::uint8_t { Dialer, Listener };

constexpr std::string_view role_name(Role r) { return r == Role::Dialer ? "dialer" : "listener"; }

using ConnectionId = std::uint64_t;

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;  // authenticated by the security handshake
  Role role = Role::Dialer;
  Multiaddr local_addr;
  Multiaddr remote_addr;  // for a dialer the address dialed, for a listener the peer's socket address
};

}  // namespace vellumark::libp2p::swarm

template <>
struct fmt::formatter<vellumark::libp2p::swarm::Role> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vellumark::libp2p::swarm::Role r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vellumark::libp2p::swarm::role_name(r), ctx);
  }
};
