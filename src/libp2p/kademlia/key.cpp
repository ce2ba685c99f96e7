/*
 * Hashes peer ids into keys, XORs keys into distances and turns a distance into a bucket number.
 */
#include "libp2p/kademlia/key.hpp"

#include <sodium.h>

#include <bit>

namespace vellumark::libp2p::kademlia {

Key key_of(const PeerId& peer) {
  Key k;
  const auto& b = peer.to_bytes();
  crypto_hash_sha256(k.data(), b.data(), b.size());
  return k;
}

Distance distance(const Key& a, const Key& b) {
  Distance d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d;
}

std::optional<std::size_t> bucket_index(const Distance& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != 0) {
      // For a distance starting 0x00 0x10, leading is 8 + 3 = 11, so the bucket is 244.
      std::size_t leading = i * 8 + static_cast<std::size_t>(std::countl_zero(d[i]));
      return 255 - leading;
    }
  }
  return std::nullopt;
}

}  // namespace vellumark::libp2p::kademlia
