// Peer ids for tests: the same seed byte, the same peer.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"

#include <array>
#include <cstdint>

namespace vellumark::test {

inline PeerId peer_from_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

}  // namespace vellumark::test
