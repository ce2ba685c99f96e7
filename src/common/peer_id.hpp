// libp2p peer ids: the multihash of a node's encoded public key, shown as base58btc text.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

class PeerId {
 public:
  // Encoded public keys up to this length are inlined with the identity multihash.
  static constexpr std::size_t kMaxInlineKeyLength = 42;
  static constexpr std::uint64_t kIdentityCode = 0x00;
  static constexpr std::uint64_t kSha256Code = 0x12;
  static constexpr std::uint64_t kLibp2pKeyCodec = 0x72;

  static PeerId from_public_key(const Ed25519PublicKey& key);
  // From a libp2p PublicKey message of any key type: identity multihash when it is at most
  // 42 bytes, SHA-256 multihash otherwise.
  static PeerId from_encoded_public_key(std::span<const std::uint8_t> encoded);
  // Multihash bytes (identity of at most 42 bytes, or SHA-256).
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> bytes);
  // Base58btc multihash text ("12D3Koo...", "Qm...") or a CIDv1 with the libp2p-key codec in
  // base32 ("b...") or base58btc ("z...") multibase.
  static Result<PeerId> from_string(std::string_view text);

  const std::vector<std::uint8_t>& to_bytes() const { return multihash_; }
  std::string to_string() const;

  // The Ed25519 key inlined in an identity-multihash peer id; nullopt for hashed ids or
  // other key types.
  std::optional<Ed25519PublicKey> ed25519_public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) {
    return a.multihash_ <=> b.multihash_;
  }

 private:
  explicit PeerId(std::vector<std::uint8_t> multihash) : multihash_(std::move(multihash)) {}
  std::vector<std::uint8_t> multihash_;
};

}  // namespace vellumark

template <>
struct std::hash<vellumark::PeerId> {
  std::size_t operator()(const vellumark::PeerId& id) const noexcept;
};

template <>
struct fmt::formatter<vellumark::PeerId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellumark::PeerId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
