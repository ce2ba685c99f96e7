// Deterministic identity keys for the Noise tests: the same seed byte, the same key.
#pragma once

#include "common/keys.hpp"

#include <array>
#include <cstdint>

namespace vellumark::libp2p::noise::test_keys {

inline Ed25519KeyPair key_from(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return Ed25519KeyPair::from_seed(seed);
}

}  // namespace vellumark::libp2p::noise::test_keys
