/*
 * Builds and checks signed envelopes. seal() and open() both pass through signed_content(), so
 * signer and verifier work on the same bytes; a change to its layout invalidates the signatures
 * made before it. The domain is signed but not carried in the message, so the opener has to supply
 * the same one.
 */
#include "libp2p/record/envelope.hpp"

#include "common/varint.hpp"

namespace vellumark::libp2p::record {

namespace {
void append_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The length keeps the borders between fields: "ab" then "c" gives 2ab1c, while "a" then "bc"
  // gives 1a2bc.
  varint::append(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
}  // namespace

std::vector<std::uint8_t> signed_content(std::string_view domain, std::span<const std::uint8_t> payload_type,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // Room for the three fields and their length prefixes, so that appending need not reallocate.
  out.reserve(domain.size() + payload_type.size() + payload.size() + 3 * varint::kMaxMultiformatBytes);
  append_prefixed(out, std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()));
  append_prefixed(out, payload_type);
  append_prefixed(out, payload);
  return out;
}

std::vector<std::uint8_t> seal(const Ed25519KeyPair& key, std::string_view domain,
                               std::span<const std::uint8_t> payload_type, std::span<const std::uint8_t> payload) {
  auto sig = key.sign(signed_content(domain, payload_type, payload));
  EnvelopeMessage m;
  m.public_key = key.public_key().encode_protobuf();
  m.payload_type.assign(payload_type.begin(), payload_type.end());
  m.payload.assign(payload.begin(), payload.end());
  m.signature.assign(sig.begin(), sig.end());
  return protobuf::encode(m);
}

Result<Envelope> open(std::span<const std::uint8_t> encoded, std::string_view domain) {
  if (encoded.size() > kMaxEnvelopeSize) return make_error("signed envelope too large");
  auto m = protobuf::decode<EnvelopeMessage>(encoded);
  if (!m) return m.error().context("decode signed envelope");
  auto key = Ed25519PublicKey::decode_protobuf(m->public_key);
  if (!key) return key.error().context("signed envelope public key");
  // The size is checked before verify() is called, and a wrong length gives the same error as a
  // wrong signature.
  if (m->signature.size() != std::tuple_size_v<Ed25519Signature> ||
      !key->verify(signed_content(domain, m->payload_type, m->payload), m->signature)) {
    return make_error("invalid signed envelope signature");
  }
  return Envelope{*key, std::move(m->payload_type), std::move(m->payload), std::move(m->signature)};
}

}  // namespace vellumark::libp2p::record
