// Signed envelopes: a payload, its type and the signer's public key, signed over the domain,
// the type and the payload (each prefixed by its unsigned-varint length).
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"
#include "common/protobuf/message.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::record {

// Envelopes larger than this are refused before decoding.
inline constexpr std::size_t kMaxEnvelopeSize = 64 * 1024;

struct EnvelopeMessage {
  std::vector<std::uint8_t> public_key;    // 1: an encoded libp2p PublicKey message
  std::vector<std::uint8_t> payload_type;  // 2
  std::vector<std::uint8_t> payload;       // 3
  std::vector<std::uint8_t> signature;     // 5
};

constexpr auto protobuf_descriptor(std::type_identity<EnvelopeMessage>) {
  using namespace protobuf;
  return message<EnvelopeMessage>("Envelope", field(1, "public_key", &EnvelopeMessage::public_key),
                                  field(2, "payload_type", &EnvelopeMessage::payload_type),
                                  field(3, "payload", &EnvelopeMessage::payload),
                                  field(5, "signature", &EnvelopeMessage::signature));
}

// An envelope whose signature has been checked.
struct Envelope {
  Ed25519PublicKey public_key;
  std::vector<std::uint8_t> payload_type;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> signature;
};

// The bytes the signature covers.
std::vector<std::uint8_t> signed_content(std::string_view domain, std::span<const std::uint8_t> payload_type,
                                         std::span<const std::uint8_t> payload);

// Signs and encodes an envelope.
std::vector<std::uint8_t> seal(const Ed25519KeyPair& key, std::string_view domain,
                               std::span<const std::uint8_t> payload_type, std::span<const std::uint8_t> payload);

// Decodes an envelope and checks its signature for `domain`. Only Ed25519 signers are accepted.
Result<Envelope> open(std::span<const std::uint8_t> encoded, std::string_view domain);

}  // namespace vellumark::libp2p::record
