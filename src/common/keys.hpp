// Ed25519 node keys and their libp2p protobuf encodings (PublicKey / PrivateKey messages).
#pragma once

#include "common/error.hpp"
#include "common/protobuf/message.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark {

enum class KeyType : std::int32_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

constexpr std::string_view protobuf_enum_name(KeyType t) {
  switch (t) {
    case KeyType::Rsa: return "Rsa";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::Ecdsa: return "Ecdsa";
  }
  return "";
}

// libp2p `PublicKey { required KeyType Type = 1; required bytes Data = 2; }`
struct PublicKeyMessage {
  KeyType type{};
  std::vector<std::uint8_t> data;
};
constexpr auto protobuf_descriptor(std::type_identity<PublicKeyMessage>) {
  using namespace protobuf;
  return message<PublicKeyMessage>("PublicKey", field(1, "Type", &PublicKeyMessage::type).required(),
                                   field(2, "Data", &PublicKeyMessage::data).required());
}

// libp2p `PrivateKey`, same layout; its data is secret and never rendered.
struct PrivateKeyMessage {
  KeyType type{};
  std::vector<std::uint8_t> data;
};
constexpr auto protobuf_descriptor(std::type_identity<PrivateKeyMessage>) {
  using namespace protobuf;
  return message<PrivateKeyMessage>("PrivateKey", field(1, "Type", &PrivateKeyMessage::type).required(),
                                    field(2, "Data", &PrivateKeyMessage::data).required().secret());
}

using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kEncodedSize = 36;  // as a libp2p PublicKey message

  explicit Ed25519PublicKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // Any 32 bytes are accepted here; verify() rejects keys that are not valid points.
  static Result<Ed25519PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  // The libp2p PublicKey message: 08 01 12 20 and the 32 key bytes.
  std::vector<std::uint8_t> encode_protobuf() const;
  // Reads a libp2p PublicKey message; only Ed25519 keys are supported.
  static Result<Ed25519PublicKey> decode_protobuf(std::span<const std::uint8_t> encoded);

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Secret seed and public key; the secret bytes are wiped when the object goes away.
class Ed25519KeyPair {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kKeypairSize = 64;  // seed then public key (libp2p Data field)

  // A fresh key from the operating system's entropy source.
  static Result<Ed25519KeyPair> generate();
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, kSeedSize> seed);
  // 64 bytes of seed and public key; fails when the public half does not belong to the seed.
  static Result<Ed25519KeyPair> from_keypair_bytes(std::span<const std::uint8_t> bytes);

  Ed25519KeyPair(const Ed25519KeyPair& other);
  Ed25519KeyPair& operator=(const Ed25519KeyPair& other);
  ~Ed25519KeyPair();

  Ed25519PublicKey public_key() const;
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

  // Seed followed by public key (64 bytes). Handle with care: this is the secret.
  std::span<const std::uint8_t, kKeypairSize> keypair_bytes() const { return secret_; }

 private:
  Ed25519KeyPair() = default;
  std::array<std::uint8_t, kKeypairSize> secret_{};
};

// Makes libsodium ready; false when it cannot initialise (no entropy source).
bool ensure_sodium();

}  // namespace vellumark
