// Listen addresses on an unspecified IP (0.0.0.0, ::) stand for every interface address.
#pragma once

#include "libp2p/multiaddr/multiaddr.hpp"

#include <vector>

namespace vellumark::libp2p::swarm {

// The address itself when its IP is specific; else one address per interface address of the
// same family (loopback included), keeping the rest of the address.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& addr);

}  // namespace vellumark::libp2p::swarm
