/*
 * Wraps libsodium's Ed25519 calls for node keys. Key pairs start in from_seed(), which derives the
 * 64-byte seed-and-public-key array that public_key() and sign() later read; generate() feeds it
 * random bytes and from_keypair_bytes() uses it to check stored ones. Public keys pass through the
 * protobuf message in both directions, and decoded ones end in the length check of from_bytes().
 */
#include "common/keys.hpp"

#include <sodium.h>

#include <cstring>

namespace vellumark {

bool ensure_sodium() {
  // A function-local static runs sodium_init() once even when threads race here, and keeps the
  // outcome, failure included, for the process. It returns 1 when already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return make_error("Ed25519 public key must be 32 bytes, got " + std::to_string(bytes.size()));
  std::array<std::uint8_t, kSize> a;
  std::memcpy(a.data(), bytes.data(), kSize);
  return Ed25519PublicKey(a);
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // The length is checked first because libsodium takes no signature size and reads 64 bytes
  // regardless.
  if (signature.size() != crypto_sign_BYTES || !ensure_sodium()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

std::vector<std::uint8_t> Ed25519PublicKey::encode_protobuf() const {
  PublicKeyMessage m{KeyType::Ed25519, std::vector<std::uint8_t>(bytes_.begin(), bytes_.end())};
  return protobuf::encode(m);
}

Result<Ed25519PublicKey> Ed25519PublicKey::decode_protobuf(std::span<const std::uint8_t> encoded) {
  auto m = protobuf::decode<PublicKeyMessage>(encoded);
  if (!m) return m.error();
  if (m->type != KeyType::Ed25519) {
    return make_error("unsupported public key type " + std::to_string(static_cast<std::int32_t>(m->type)));
  }
  return from_bytes(m->data);
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  if (!ensure_sodium()) return make_error("libsodium could not be initialised");
  std::array<std::uint8_t, kSeedSize> seed;
  randombytes_buf(seed.data(), seed.size());
  Ed25519KeyPair kp = from_seed(seed);
  // The pair holds its own copy of the seed, so this one is wiped; unlike a plain memset,
  // sodium_memzero is not optimised away.
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium's secret key layout is exactly seed || public key.
  crypto_sign_seed_keypair(pk, kp.secret_.data(), seed.data());
  return kp;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_keypair_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeypairSize) {
    return make_error("Ed25519 keypair must be 64 bytes, got " + std::to_string(bytes.size()));
  }
  // Only the seed is taken from the input; the public half is derived again and compared with the
  // stored one, so a mismatched pair is refused.
  Ed25519KeyPair kp = from_seed(bytes.first<kSeedSize>());
  if (sodium_memcmp(kp.secret_.data() + kSeedSize, bytes.data() + kSeedSize, 32) != 0) {
    return make_error("Ed25519 public key does not match the secret key");
  }
  return kp;
}

// Each copy holds the secret separately and wipes it in its own destructor.
Ed25519KeyPair::Ed25519KeyPair(const Ed25519KeyPair& other) : secret_(other.secret_) {}

Ed25519KeyPair& Ed25519KeyPair::operator=(const Ed25519KeyPair& other) {
  secret_ = other.secret_;
  return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

Ed25519PublicKey Ed25519KeyPair::public_key() const {
  std::array<std::uint8_t, 32> pk;
  std::memcpy(pk.data(), secret_.data() + kSeedSize, 32);
  return Ed25519PublicKey(pk);
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace vellumark
