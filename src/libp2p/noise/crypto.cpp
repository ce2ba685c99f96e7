#include "libp2p/noise/crypto.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vellumark::libp2p::noise {

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no safe way on without a working crypto library
}

DhKeyPair DhKeyPair::generate() {
  ensure_sodium();
  Key32 priv;
  randombytes_buf(priv.data(), priv.size());
  return from_private(priv);
}

DhKeyPair DhKeyPair::from_private(const Key32& private_key) {
  ensure_sodium();
  DhKeyPair kp;
  kp.private_key = private_key;
  crypto_scalarmult_base(kp.public_key.data(), kp.private_key.data());
  return kp;
}

Result<Key32> dh(const Key32& private_key, std::span<const std::uint8_t, 32> remote_public) {
  ensure_sodium();
  Key32 out;
  if (crypto_scalarmult(out.data(), private_key.data(), remote_public.data()) != 0) {
    return make_error("invalid remote X25519 key");
  }
  return out;
}

Key32 sha256(std::span<const std::uint8_t> data) {
  ensure_sodium();
  Key32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Key32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

std::array<Key32, 2> hkdf2(const Key32& chaining_key, std::span<const std::uint8_t> ikm) {
  Key32 temp = hmac_sha256(chaining_key, ikm);
  const std::uint8_t one = 0x01;
  Key32 out1 = hmac_sha256(temp, std::span(&one, 1));
  std::array<std::uint8_t, kHashLen + 1> in2;
  std::memcpy(in2.data(), out1.data(), kHashLen);
  in2[kHashLen] = 0x02;
  Key32 out2 = hmac_sha256(temp, in2);
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

namespace {
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}
}  // namespace

void aead_encrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  auto npub = noise_nonce(nonce);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, npub.data(), key.data());
}

bool aead_decrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagLen) return false;
  auto npub = noise_nonce(nonce);
  unsigned long long mlen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ad.data(), ad.size(), npub.data(), key.data()) == 0;
}

}  // namespace vellumark::libp2p::noise
