/*
 * Builds repeatable peer ids for the Kademlia tests: n fills the first four key bytes, lowest byte
 * first, so different n give different keys.
 */
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"

#include <array>
#include <cstdint>

namespace vellumark::libp2p::kademlia::testing {

inline PeerId peer(std::uint32_t n) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[31] = 0x5a;
  return PeerId::from_public_key(Ed25519PublicKey(bytes));
}

}  // namespace vellumark::libp2p::kademlia::testing
