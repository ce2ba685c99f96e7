/*
 * Builds, signs and checks published messages. Signing and verification both go through
 * signing_input, so both sides cover the same bytes. validate_message checks the required fields
 * first, then settles which key counts, and only then verifies the signature. The message id takes
 * in author and sequence number alone, so topic and data do not change it.
 */
#include "libp2p/gossipsub/signed_message.hpp"

#include "common/varint.hpp"
#include "libp2p/gossipsub/message_id.hpp"

#include <string_view>

namespace vellumark::libp2p::gossipsub {

namespace {

constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// Reads two varints, a code and a length, then a digest that must fill the rest exactly: 00 24
// followed by 36 bytes gives code 0 and a 36-byte digest, while 35 or 37 bytes give nullopt.
std::optional<AuthorMultihash> parse_multihash(std::span<const std::uint8_t> bytes) {
  auto code = varint::decode_protobuf(bytes);
  if (code.status != varint::DecodeStatus::Ok) return std::nullopt;
  auto rest = bytes.subspan(code.decoded.length);
  auto len = varint::decode_protobuf(rest);
  if (len.status != varint::DecodeStatus::Ok) return std::nullopt;
  auto digest = rest.subspan(len.decoded.length);
  if (digest.size() != len.decoded.value) return std::nullopt;
  return AuthorMultihash{code.decoded.value, digest};
}

std::optional<std::uint64_t> parse_seqno(const std::optional<Bytes>& seqno) {
  // Eight bytes fill the 64-bit value exactly, so the shifts below lose nothing; 00 00 00 00 00 00
  // 01 02 yields 258.
  if (!seqno || seqno->size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : *seqno) v = (v << 8) | b;
  return v;
}

}  // namespace

MessageId compute_message_id(const Message& m) {
  std::optional<AuthorMultihash> author;
  if (m.from) author = parse_multihash(*m.from);
  return message_id(author, parse_seqno(m.seqno));
}

Bytes signing_input(const Message& m) {
  // Works on a copy without signature and key, so the result is the same before and after signing
  // and the caller's message stays whole.
  Message unsigned_part = m;
  unsigned_part.signature.reset();
  unsigned_part.key.reset();
  Bytes out(kSignaturePrefix.begin(), kSignaturePrefix.end());
  protobuf::encode_to(unsigned_part, out);
  return out;
}

Message make_signed_message(const Ed25519KeyPair& key, const PeerId& author, const std::string& topic, Bytes data,
                            std::uint64_t seqno) {
  Message m;
  m.from = author.to_bytes();
  m.data = std::move(data);
  Bytes seq(8);
  for (int i = 0; i < 8; ++i) seq[i] = static_cast<std::uint8_t>(seqno >> (56 - 8 * i));
  m.seqno = std::move(seq);
  m.topic = topic;
  // The signed fields must be set by now; changing author, data, sequence number or topic later
  // would break the signature.
  auto sig = key.sign(signing_input(m));
  m.signature = Bytes(sig.begin(), sig.end());
  return m;
}

Result<ValidMessage> validate_message(const Message& m) {
  if (!m.from) return make_error("message without author");
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return make_error("message author is not a valid peer id");
  auto seqno = parse_seqno(m.seqno);
  // parse_seqno gives nullopt for both an absent and a wrongly sized field; this test tells the
  // two errors apart.
  if (!m.seqno) return make_error("message without sequence number");
  if (!seqno) return make_error("sequence number is not 8 bytes");
  if (!m.topic) return make_error("message without topic");
  if (!m.signature) return make_error("unsigned message");

  std::optional<Ed25519PublicKey> key;
  if (m.key) {
    auto decoded = Ed25519PublicKey::decode_protobuf(*m.key);
    if (!decoded) return make_error("message key is not a usable Ed25519 key");
    // A signature only proves who holds the key, so an attached key has to lead back to the
    // claimed author.
    if (PeerId::from_public_key(*decoded) != *author) return make_error("message key does not match its author");
    key = *decoded;
  } else {
    key = author->ed25519_public_key();
    if (!key) return make_error("message author key cannot be recovered");
  }
  if (!key->verify(signing_input(m), *m.signature)) return make_error("invalid message signature");

  return ValidMessage{*author, *seqno, *m.topic, m.data.value_or(Bytes{}), compute_message_id(m)};
}

}  // namespace vellumark::libp2p::gossipsub
