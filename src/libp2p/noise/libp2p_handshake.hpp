// The libp2p Noise handshake, sans I/O: XX with an empty prologue and a fresh static X25519 key;
// each side proves its libp2p identity by signing that static key with its Ed25519 node key.
//   initiator: write (empty payload), read (responder identity), write (own identity)
//   responder: read, write (own identity), read (initiator identity)
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/noise/handshake_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumark::libp2p::noise {

struct HandshakeOutcome {
  TransportCiphers ciphers;
  PeerId remote_peer;
  Ed25519PublicKey remote_identity;
  // The peer's muxer hints (early muxer negotiation); empty when it sent none.
  std::vector<std::string> remote_stream_muxers;
};

class Libp2pHandshake {
 public:
  // `expected_remote`: the dialer's idea of who answers; a different identity fails the handshake.
  // `stream_muxers`: hints to send in our payload's extensions (none by default).
  Libp2pHandshake(Role role, const Ed25519KeyPair& identity, std::optional<PeerId> expected_remote = std::nullopt,
                  std::vector<std::string> stream_muxers = {});

  bool is_my_turn() const { return noise_.is_my_turn(); }
  bool is_complete() const { return noise_.is_complete() && verified_; }

  Result<Bytes> write_message();
  Result<void> read_message(std::span<const std::uint8_t> message);

  // Once complete: the transport ciphers and who the peer is.
  Result<HandshakeOutcome> finish() const;

 private:
  Bytes own_payload() const;
  Result<void> verify_payload(std::span<const std::uint8_t> payload);

  DhKeyPair static_key_;
  HandshakeState noise_;
  Ed25519KeyPair identity_;
  std::optional<PeerId> expected_remote_;
  std::vector<std::string> stream_muxers_;
  bool verified_ = false;
  std::optional<PeerId> remote_peer_;
  std::optional<Ed25519PublicKey> remote_identity_;
  std::vector<std::string> remote_muxers_;
};

}  // namespace vellumark::libp2p::noise
