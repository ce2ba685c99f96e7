// EVP_CIPHER_meth_dup is deprecated in OpenSSL 3 but kept by it; see chacha20_poly1305().
// Defined before any OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "libp2p/noise/crypto.hpp"

#include "libp2p/core/openssl_config.hpp"

#include <openssl/evp.h>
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

namespace {
// The cipher is made once and each thread keeps one context per direction, so a message costs
// a re-key, not a lookup and an allocation. It is a copy of OpenSSL's built-in cipher: a copy
// runs that code (the same assembly) directly, where the original or a fetch would first load
// the default provider, building every algorithm it has (about 1.5 MB of libcrypto pages and
// 250 KB of heap an idle worker would keep). The configuration file cannot change ChaCha20-
// Poly1305, so it is not read for it.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = [] {
    openssl_skip_implicit_config();
    return EVP_CIPHER_meth_dup(EVP_chacha20_poly1305());
  }();
  if (!cipher) std::abort();
  return cipher;
}

EVP_CIPHER_CTX* aead_context(bool encrypt) {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ready = false;
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Holder holders[2];
  Holder& h = holders[encrypt ? 1 : 0];
  if (!h.ctx) std::abort();
  if (!h.ready) {
    if (EVP_CipherInit_ex(h.ctx, chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) std::abort();
    h.ready = true;
  }
  return h.ctx;
}

int to_int(std::size_t n) { return static_cast<int>(n); }  // callers keep n <= 65535
}  // namespace

void aead_encrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  aead_encrypt_gather(key, nonce, ad, std::span(&plaintext, 1), out);
}

void aead_encrypt_gather(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                         std::span<const std::span<const std::uint8_t>> plaintext, std::uint8_t* out) {
  auto npub = noise_nonce(nonce);
  EVP_CIPHER_CTX* ctx = aead_context(true);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), npub.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), to_int(ad.size())) == 1);
  std::size_t written = 0;
  for (const auto& piece : plaintext) {
    if (!ok || piece.empty()) continue;
    // The cipher streams across calls, so the pieces come out as one ciphertext.
    ok = EVP_EncryptUpdate(ctx, out + written, &len, piece.data(), to_int(piece.size())) == 1 &&
         static_cast<std::size_t>(len) == piece.size();
    written += piece.size();
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, to_int(kTagLen), out + written) == 1;
  if (!ok) std::abort();  // cannot fail with valid sizes; sending plaintext instead is not an option
}

bool aead_decrypt(const Key32& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagLen) return false;
  auto npub = noise_nonce(nonce);
  const std::size_t body = ciphertext.size() - kTagLen;
  std::array<std::uint8_t, kTagLen> tag;
  std::memcpy(tag.data(), ciphertext.data() + body, kTagLen);
  EVP_CIPHER_CTX* ctx = aead_context(false);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), npub.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), to_int(ad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), to_int(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, to_int(kTagLen), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + body, &len) == 1;
  if (!ok) sodium_memzero(out, body);  // no unauthenticated plaintext left behind
  return ok;
}

}  // namespace vellumark::libp2p::noise
