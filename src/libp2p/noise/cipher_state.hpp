// Noise CipherState: a key and a 64-bit nonce. Without a key it passes data through unchanged,
// as the handshake requires before the first DH.
#pragma once

#include "libp2p/noise/crypto.hpp"

#include <optional>

namespace vellumark::libp2p::noise {

class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  void initialize_key(const Key32& key);
  bool has_key() const { return key_.has_value(); }
  void set_nonce(std::uint64_t n) { nonce_ = n; }
  std::uint64_t nonce() const { return nonce_; }

  // Writes plaintext.size() + 16 bytes (or plaintext.size() without a key) at `out`.
  Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                      std::uint8_t* out);
  // As above, empty associated data, the plaintext in pieces (their total size at most 65519).
  Result<std::size_t> encrypt_gather(std::span<const std::span<const std::uint8_t>> plaintext, std::uint8_t* out);
  // Writes ciphertext.size() - 16 bytes at `out`; `out` may equal ciphertext.data().
  Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                      std::uint8_t* out);

  Result<Bytes> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

 private:
  std::optional<Key32> key_;
  std::uint64_t nonce_ = 0;
};

}  // namespace vellumark::libp2p::noise
