// Noise SymmetricState: the chaining key, the handshake hash and the handshake's CipherState.
#pragma once

#include "libp2p/noise/cipher_state.hpp"

#include <string_view>
#include <utility>

namespace vellumark::libp2p::noise {

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();

  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  Result<Bytes> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
  // The two transport ciphers: the first for initiator-to-responder traffic.
  std::pair<CipherState, CipherState> split() const;

  const Key32& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

}  // namespace vellumark::libp2p::noise
