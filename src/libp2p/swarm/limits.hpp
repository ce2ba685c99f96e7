// Bounds of the host that its users plan around.
#pragma once

#include <cstddef>

namespace vellumark::libp2p::swarm {

// Confirmed external addresses the host keeps; past it a new one is dropped.
inline constexpr std::size_t kMaxExternalAddresses = 8;

}  // namespace vellumark::libp2p::swarm
