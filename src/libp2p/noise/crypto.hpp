// The primitives of Noise_25519_ChaChaPoly_SHA256: X25519, SHA-256 and HMAC from libsodium;
// ChaCha20-Poly1305 from OpenSSL, whose vectorised code is an order of magnitude faster here.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vellumark::libp2p::noise {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
// A Noise message, handshake or transport, never exceeds this many bytes.
inline constexpr std::size_t kMaxMessageLen = 65535;

struct DhKeyPair {
  Key32 private_key{};
  Key32 public_key{};

  static DhKeyPair generate();
  static DhKeyPair from_private(const Key32& private_key);
};

// X25519; fails on a low-order remote key (an all-zero shared secret).
Result<Key32> dh(const Key32& private_key, std::span<const std::uint8_t, 32> remote_public);

Key32 sha256(std::span<const std::uint8_t> data);
Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF as Noise defines it, with two outputs.
std::array<Key32, 2> hkdf2(const Key32& chaining_key, std::span<const std::uint8_t> ikm);

// ChaCha20-Poly1305 (IETF) with the Noise nonce: 32 zero bits then the 64-bit counter, little-endian.
void aead_encrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out);  // plaintext + 16
// As above with the plaintext in pieces, encrypted straight from where they lie; the ciphertext
// and its tag are contiguous at `out`.
void aead_encrypt_gather(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                         std::span<const std::span<const std::uint8_t>> plaintext, std::uint8_t* out);
bool aead_decrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out);  // ciphertext - 16

void ensure_sodium();

}  // namespace vellumark::libp2p::noise
