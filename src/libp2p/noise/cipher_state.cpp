/*
 * Encrypts and decrypts messages under one key, using a counter as the nonce. Each successful
 * keyed operation advances the counter by one, so both ends must process the same messages in the
 * same order. Before a key is set, data is copied as it is and the counter does not move.
 */
#include "libp2p/noise/cipher_state.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

namespace vellumark::libp2p::noise {

namespace {
// 2^64-1 is reserved by Noise; reaching it means the channel is used up.
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();
}  // namespace

CipherState::~CipherState() {
  // Each copy of a CipherState holds its own key and wipes only that one.
  if (key_) sodium_memzero(key_->data(), key_->size());
}

void CipherState::initialize_key(const Key32& key) {
  key_ = key;
  // Restarting at 0 is sound only with a fresh key: a repeated key and nonce pair breaks
  // ChaCha20-Poly1305.
  nonce_ = 0;
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!key_) {
    // The buffers may overlap, hence memmove; an in-place call needs no copy.
    if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (nonce_ == kMaxNonce) return make_error("noise nonce exhausted");
  aead_encrypt(*key_, nonce_, ad, plaintext, out);
  ++nonce_;
  return plaintext.size() + kTagLen;
}

Result<std::size_t> CipherState::encrypt_gather(std::span<const std::span<const std::uint8_t>> plaintext,
                                                std::uint8_t* out) {
  std::size_t size = 0;
  for (const auto& piece : plaintext) size += piece.size();
  if (!key_) {
    for (const auto& piece : plaintext) {
      if (!piece.empty()) std::memmove(out, piece.data(), piece.size());
      out += piece.size();
    }
    return size;
  }
  // Checked before encrypting, so the last nonce used is 2^64-2 and the counter never wraps to 0.
  if (nonce_ == kMaxNonce) return make_error("noise nonce exhausted");
  aead_encrypt_gather(*key_, nonce_, {}, plaintext, out);
  ++nonce_;
  return size + kTagLen;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (!key_) {
    if (!ciphertext.empty() && out != ciphertext.data()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (nonce_ == kMaxNonce) return make_error("noise nonce exhausted");
  if (ciphertext.size() < kTagLen) return make_error("noise message shorter than its tag");
  // A failure returns before the increment, so a rejected message leaves the nonce unchanged.
  if (!aead_decrypt(*key_, nonce_, ad, ciphertext, out)) return make_error("noise decryption failed");
  ++nonce_;
  return ciphertext.size() - kTagLen;
}

Result<Bytes> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + (key_ ? kTagLen : 0));
  auto n = encrypt_with_ad(ad, plaintext, out.data());
  if (!n) return n.error();
  return out;
}

Result<Bytes> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> ciphertext) {
  // Sized for the keyless case, then cut to the real length: 21 bytes with a 16-byte tag leave 5.
  Bytes out(ciphertext.size());
  auto n = decrypt_with_ad(ad, ciphertext, out.data());
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace vellumark::libp2p::noise
