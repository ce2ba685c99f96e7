/*
 * Builds, parses and prints peer ids, held as raw multihash bytes: a code varint, a length varint
 * and the digest. Ids made from a key are laid out here directly, while parsed input ends up in
 * from_bytes, which checks code, length and size. Text enters through from_string, which picks a
 * decoder by the first characters and, for the CID forms, strips the version and codec first.
 * Comparison and hashing use the stored bytes, so two ids are equal only if their encodings are
 * identical.
 */
#include "common/peer_id.hpp"

#include "common/base58.hpp"
#include "common/varint.hpp"

#include <sodium.h>

#include <string_view>

namespace vellumark {
namespace {

// A SHA-256 digest gives the bytes 0x12 0x20 and then 32 more, 34 in all, which is what the
// reserve asks for.
std::vector<std::uint8_t> multihash(std::uint64_t code, std::span<const std::uint8_t> digest) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + digest.size());
  varint::append(out, code);
  varint::append(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// RFC 4648 base32, lower case, no padding (multibase "b").
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Fewer than 8 bits wait in `buffer` between characters, so a new one brings at most 12 and no
    // more than one byte is ready.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero and fewer than one character's worth. Two characters carry 10
  // bits, one byte plus 2 spare; a lone character leaves 5 and is refused.
  if (bits >= 5 || buffer != 0) return std::nullopt;  // non-canonical tail
  return out;
}

Result<PeerId> from_cid(std::span<const std::uint8_t> cid) {
  auto version = varint::decode_multiformat(cid);
  if (version.status != varint::DecodeStatus::Ok || version.decoded.value != 1) {
    return make_error("peer id CID is not CIDv1");
  }
  cid = cid.subspan(version.decoded.length);
  auto codec = varint::decode_multiformat(cid);
  if (codec.status != varint::DecodeStatus::Ok || codec.decoded.value != PeerId::kLibp2pKeyCodec) {
    return make_error("peer id CID does not use the libp2p-key codec");
  }
  // What follows the codec must be exactly one multihash, since from_bytes rejects trailing bytes.
  return PeerId::from_bytes(cid.subspan(codec.decoded.length));
}

}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
  auto encoded = key.encode_protobuf();
  return PeerId(multihash(kIdentityCode, encoded));
}

PeerId PeerId::from_encoded_public_key(std::span<const std::uint8_t> encoded) {
  // 42 bytes still go inline and 43 are hashed; from_bytes applies the same bound, so ids built
  // here parse back.
  if (encoded.size() <= kMaxInlineKeyLength) return PeerId(multihash(kIdentityCode, encoded));
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, encoded.data(), encoded.size());
  return PeerId(multihash(kSha256Code, digest));
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
  auto code = varint::decode_multiformat(bytes);
  if (code.status != varint::DecodeStatus::Ok) return make_error("invalid multihash code");
  auto rest = bytes.subspan(code.decoded.length);
  auto len = varint::decode_multiformat(rest);
  if (len.status != varint::DecodeStatus::Ok) return make_error("invalid multihash length");
  auto digest = rest.subspan(len.decoded.length);
  if (digest.size() != len.decoded.value) return make_error("multihash length does not match its digest");
  if (code.decoded.value == kIdentityCode) {
    if (digest.size() > kMaxInlineKeyLength) return make_error("identity multihash too long for a peer id");
  } else if (code.decoded.value == kSha256Code) {
    if (digest.size() != 32) return make_error("SHA-256 multihash must hold 32 bytes");
  } else {
    return make_error("unsupported multihash code " + std::to_string(code.decoded.value));
  }
  return PeerId(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::from_string(std::string_view text) {
  if (text.empty()) return make_error("empty peer id");
  // Base58 writes a leading zero byte, the identity code, as '1', and 0x12 0x20 with 32 digest
  // bytes starts with Qm, so these prefixes cover both accepted codes.
  if (text.front() == '1' || text.starts_with("Qm")) {
    auto bytes = base58::decode(text);
    if (!bytes) return make_error("peer id is not valid base58btc");
    return from_bytes(*bytes);
  }
  if (text.front() == 'b') {
    auto bytes = base32_decode(text.substr(1));
    if (!bytes) return make_error("peer id CID is not valid base32");
    return from_cid(*bytes);
  }
  if (text.front() == 'z') {
    auto bytes = base58::decode(text.substr(1));
    if (!bytes) return make_error("peer id CID is not valid base58btc");
    return from_cid(*bytes);
  }
  return make_error("unrecognised peer id text");
}

std::string PeerId::to_string() const { return base58::encode(multihash_); }

std::optional<Ed25519PublicKey> PeerId::ed25519_public_key() const {
  // 00 <len> followed by the encoded PublicKey message.
  if (multihash_.size() < 2 || multihash_[0] != kIdentityCode) return std::nullopt;
  // Two bytes can be skipped without decoding because code 0 and a length up to 42 each fit in one
  // varint byte.
  auto key = Ed25519PublicKey::decode_protobuf(std::span(multihash_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace vellumark

std::size_t std::hash<vellumark::PeerId>::operator()(const vellumark::PeerId& id) const noexcept {
  const auto& b = id.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
