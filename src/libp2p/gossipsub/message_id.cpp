/*
 * Hashes author and sequence number into a 64-bit id.
 */
#include "libp2p/gossipsub/message_id.hpp"

#include "libp2p/gossipsub/siphash.hpp"

namespace vellumark::libp2p::gossipsub {

std::array<std::uint8_t, 8> message_id(const std::optional<AuthorMultihash>& author,
                                       const std::optional<std::uint64_t>& seqno) {
  SipHasher h(0, 0, 1, 3);
  if (author) {
    h.update_u64_le(author->code);
    h.update_u64_le(author->digest.size());
    h.update(author->digest);
  }
  // The marker keeps a missing number distinct from zero.
  h.update_u64_le(seqno ? 1 : 0);
  if (seqno) h.update_u64_le(*seqno);
  std::uint64_t v = h.finish();
  std::array<std::uint8_t, 8> out{};
  // For v = 0x0102030405060708, out[0] is 0x01 (shift 56) and out[7] is 0x08 (shift 0).
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

}  // namespace vellumark::libp2p::gossipsub
