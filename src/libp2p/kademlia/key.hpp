// Kademlia keys: SHA-256 of the peer id's bytes, compared by XOR distance.
#pragma once

#include "common/peer_id.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vellumark::libp2p::kademlia {

using Key = std::array<std::uint8_t, 32>;
using Distance = std::array<std::uint8_t, 32>;  // big-endian; compare lexicographically

Key key_of(const PeerId& peer);
Distance distance(const Key& a, const Key& b);
// The bucket a key at this distance falls into: 255 - leading zero bits (so bucket i holds
// distances in [2^i, 2^(i+1))); nullopt for distance zero (the key itself).
std::optional<std::size_t> bucket_index(const Distance& d);

}  // namespace vellumark::libp2p::kademlia
