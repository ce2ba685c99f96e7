// Signing and strict validation of published messages. The signature covers
// "libp2p-pubsub:" followed by the Message encoded without its signature and key.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/gossipsub/rpc.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vellumark::libp2p::gossipsub {

using MessageId = std::array<std::uint8_t, 8>;

struct MessageIdHash {
  std::size_t operator()(const MessageId& id) const noexcept {
    std::uint64_t v = 0;
    for (auto b : id) v = (v << 8) | b;
    return static_cast<std::size_t>(v);
  }
};

// The message id of a (possibly unvalidated) message; a `from` that is not a well-formed
// multihash counts as absent, a seqno that is not 8 bytes as absent.
MessageId compute_message_id(const Message& m);

Bytes signing_input(const Message& m);

// A message authored by `author` (whose key `key` is), sequence number 8 bytes big-endian,
// signed; the public key is left out (it is recoverable from an Ed25519 peer id).
Message make_signed_message(const Ed25519KeyPair& key, const PeerId& author, const std::string& topic, Bytes data,
                            std::uint64_t seqno);

struct ValidMessage {
  PeerId author;
  std::uint64_t seqno;
  std::string topic;
  Bytes data;
  MessageId id;
};

// Strict validation: author present and a valid peer id, seqno of exactly 8 bytes, topic
// present, and a valid signature by the author's key (from `key` when it is given and belongs
// to the author, otherwise recovered from an Ed25519 author id).
Result<ValidMessage> validate_message(const Message& m);

}  // namespace vellumark::libp2p::gossipsub
