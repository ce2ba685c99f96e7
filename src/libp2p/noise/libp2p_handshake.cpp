/*
 * Adds libp2p identity to the Noise exchange. Each side's payload carries its Ed25519 public key
 * and a signature over its Noise static key, and verify_payload checks the peer's before accepting
 * it. The remote static key held by noise_ tells the methods whether an identity is due yet.
 * finish() releases the ciphers and peer only once the Noise messages are done and the identity
 * has been verified.
 */
#include "libp2p/noise/libp2p_handshake.hpp"

#include "libp2p/noise/handshake_payload.hpp"

#include <cstring>

namespace vellumark::libp2p::noise {

namespace {
// Builds the bytes for both signing and verifying, so the two cannot drift apart: a 24-byte prefix
// plus a 32-byte key gives 56 bytes.
Bytes signed_static_key(std::span<const std::uint8_t> static_public) {
  Bytes msg(kStaticKeySignaturePrefix.size() + static_public.size());
  std::memcpy(msg.data(), kStaticKeySignaturePrefix.data(), kStaticKeySignaturePrefix.size());
  std::memcpy(msg.data() + kStaticKeySignaturePrefix.size(), static_public.data(), static_public.size());
  return msg;
}
}  // namespace

// noise_ takes its copy of static_key_ here, so static_key_ must stay declared before it;
// own_payload signs that same key.
Libp2pHandshake::Libp2pHandshake(Role role, const Ed25519KeyPair& identity, std::optional<PeerId> expected_remote,
                                 std::vector<std::string> stream_muxers)
    : static_key_(DhKeyPair::generate()),
      noise_(role, static_key_, {}),
      identity_(identity),
      expected_remote_(std::move(expected_remote)),
      stream_muxers_(std::move(stream_muxers)) {}

Bytes Libp2pHandshake::own_payload() const {
  NoiseHandshakePayload p;
  p.identity_key = identity_.public_key().encode_protobuf();
  auto sig = identity_.sign(signed_static_key(static_key_.public_key));
  p.identity_sig = Bytes(sig.begin(), sig.end());
  if (!stream_muxers_.empty()) p.extensions = NoiseExtensions{{}, stream_muxers_};
  return protobuf::encode(p);
}

Result<Bytes> Libp2pHandshake::write_message() {
  // Message 1 goes out in the clear, so it carries no identity.
  const bool first = noise_.role() == Role::Initiator && !noise_.remote_static();
  // The initiator learns the remote static key from message 2, so its absence marks message 1.
  if (first) return noise_.write_message({});
  return noise_.write_message(own_payload());
}

Result<void> Libp2pHandshake::read_message(std::span<const std::uint8_t> message) {
  auto payload = noise_.read_message(message);
  if (!payload) return payload.error();
  if (!noise_.remote_static()) return {};  // message 1: its payload means nothing to us
  return verify_payload(*payload);
}

Result<void> Libp2pHandshake::verify_payload(std::span<const std::uint8_t> bytes) {
  auto payload = protobuf::decode<NoiseHandshakePayload>(bytes);
  if (!payload) return payload.error().context("decode noise handshake payload");
  if (!payload->identity_key) return make_error("noise handshake payload without identity key");
  if (!payload->identity_sig) return make_error("noise handshake payload without signature");
  auto key = Ed25519PublicKey::decode_protobuf(*payload->identity_key);
  if (!key) return key.error().context("noise identity key");
  // The signature must cover the static key used in this very handshake, so a payload copied from
  // another peer's handshake fails here.
  if (!key->verify(signed_static_key(*noise_.remote_static()), *payload->identity_sig)) {
    return make_error("noise static key signature does not verify");
  }
  auto peer = PeerId::from_public_key(*key);
  // Without an expected peer, any identity with a valid signature is accepted.
  if (expected_remote_ && *expected_remote_ != peer) {
    return make_error("peer id mismatch: expected " + expected_remote_->to_string() + ", got " + peer.to_string());
  }
  remote_identity_ = *key;
  remote_peer_ = std::move(peer);
  if (payload->extensions) remote_muxers_ = payload->extensions->stream_muxers;
  // Set last, so a rejected payload leaves is_complete() false even when noise_ has processed all
  // three messages. The initiator gets here after message 2 and still has message 3 to write.
  verified_ = true;
  return {};
}

// verified_ is set only after remote_peer_ and remote_identity_ are filled, so the check also
// covers the two dereferences.
Result<HandshakeOutcome> Libp2pHandshake::finish() const {
  if (!is_complete()) return make_error("noise handshake not complete");
  return HandshakeOutcome{noise_.split(), *remote_peer_, *remote_identity_, remote_muxers_};
}

}  // namespace vellumark::libp2p::noise
