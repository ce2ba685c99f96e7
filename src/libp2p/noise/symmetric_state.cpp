/*
 * Carries the secrets of a Noise handshake: key mixes replace the chaining key, and handshake data
 * extends the hash. The cipher is keyed from the first and authenticates against the second, so
 * both sides must make the same calls in the same order or decryption fails. split() derives the
 * transport ciphers at the end.
 */
#include "libp2p/noise/symmetric_state.hpp"

#include <sodium.h>

#include <cstring>

namespace vellumark::libp2p::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= kHashLen) {
    // h_ starts zeroed, so a shorter name ends up padded with zeros.
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = sha256(std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()));
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  auto [ck, temp_k] = hkdf2(ck_, input_key_material);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
  sodium_memzero(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

Result<Bytes> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
  auto ct = cipher_.encrypt_with_ad(h_, plaintext);
  if (!ct) return ct;
  // The ciphertext is mixed in, after h_ has served as associated data, because it is what both
  // sides see.
  mix_hash(*ct);
  return ct;
}

Result<Bytes> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
  // A failed decryption leaves h_ as it was.
  if (!pt) return pt;
  mix_hash(ciphertext);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, std::span<const std::uint8_t>{});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  return out;
}

}  // namespace vellumark::libp2p::noise
