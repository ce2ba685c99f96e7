// Noise_XX_25519_ChaChaPoly_SHA256 handshake, sans I/O: each call turns one payload into one
// handshake message or one message into its payload.
//   -> e
//   <- e, ee, s, es
//   -> s, se
#pragma once

#include "libp2p/noise/symmetric_state.hpp"

#include <optional>

namespace vellumark::libp2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { Initiator, Responder };

struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class HandshakeState {
 public:
  // `fixed_ephemeral` exists for test vectors; normal use draws a fresh ephemeral key.
  HandshakeState(Role role, const DhKeyPair& static_key, std::span<const std::uint8_t> prologue,
                 std::optional<DhKeyPair> fixed_ephemeral = std::nullopt);

  Role role() const { return role_; }
  // True when the next message is ours to write.
  bool is_my_turn() const;
  bool is_complete() const { return step_ >= 3; }

  Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  Result<Bytes> read_message(std::span<const std::uint8_t> message);

  // Valid once the remote's static key has been read (message 2 for the initiator, 3 for the responder).
  const std::optional<Key32>& remote_static() const { return rs_; }
  const Key32& handshake_hash() const { return symmetric_.handshake_hash(); }

  // Valid once complete; the ciphers are ordered for this side.
  TransportCiphers split() const;

 private:
  Result<void> mix_dh(const Key32& local_private, const Key32& remote_public);

  Role role_;
  int step_ = 0;   // messages processed so far
  bool failed_ = false;
  SymmetricState symmetric_;
  DhKeyPair s_;
  std::optional<DhKeyPair> e_;
  std::optional<DhKeyPair> fixed_e_;
  std::optional<Key32> re_;
  std::optional<Key32> rs_;
};

}  // namespace vellumark::libp2p::noise
