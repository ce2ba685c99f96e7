// The gossipsub message identifier: SipHash-1-3 (zero key) over the author's multihash and the
// sequence number only. The data and the topic take no part, so a repeated (author, seqno)
// is a duplicate whatever it carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vellumark::libp2p::gossipsub {

struct AuthorMultihash {
  std::uint64_t code;                    // 0 (identity) for Ed25519 peer ids
  std::span<const std::uint8_t> digest;  // the encoded public key for an identity multihash
};

// 8 bytes, most significant first.
std::array<std::uint8_t, 8> message_id(const std::optional<AuthorMultihash>& author,
                                       const std::optional<std::uint64_t>& seqno);

}  // namespace vellumark::libp2p::gossipsub
