// Ed25519 keys, their libp2p encodings and peer ids, against the libp2p peer-id document's vectors.
#include "common/base58.hpp"
#include "common/keys.hpp"
#include "common/peer_id.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace {

using namespace vellumark;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so "0024" gives {0x00, 0x24}. An odd last digit is dropped, and a
// pair that std::stoul can't read as a number throws.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Four header bytes, then 64 of key data: 08 01 is field 1 (type) = 1, and 12 40 is field 2 with
// length 0x40 = 64. The data is the 32-byte seed followed by the 32-byte public key, so its second
// half repeats the key in kPublicKeyHex.
constexpr std::string_view kPrivateKeyHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c"
    "3cacf6010f0e42d474fce27e";
// The same layout with 12 20, a length of 32: 4 + 32 = 36 bytes in all.
constexpr std::string_view kPublicKeyHex = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Keys, DocumentVectorPrivateKeyYieldsItsPublicKey) {
  auto priv = protobuf::decode<PrivateKeyMessage>(hex(kPrivateKeyHex));
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->type, KeyType::Ed25519);
  auto kp = Ed25519KeyPair::from_keypair_bytes(priv->data);
  ASSERT_TRUE(kp) << kp.error().message();
  // Ties the two vectors together: the public half taken from the private key must encode to the
  // separate public vector.
  EXPECT_EQ(kp->public_key().encode_protobuf(), hex(kPublicKeyHex));
  // Our encoder writes the same 68 bytes back.
  PrivateKeyMessage again{KeyType::Ed25519, Bytes(kp->keypair_bytes().begin(), kp->keypair_bytes().end())};
  EXPECT_EQ(protobuf::encode(again), hex(kPrivateKeyHex));
  EXPECT_EQ(protobuf::debug_string(again).find("7e"), std::string::npos);
}

TEST(Keys, MismatchedHalvesAndWrongSizesAreRejected) {
  // Skipping 8 hex digits removes the 4 header bytes and leaves the bare 64-byte pair.
  auto data = hex(kPrivateKeyHex.substr(8));
  // Index 40 lies in the public half (32 to 63), so the seed is intact but no longer belongs to
  // the stored public key.
  data[40] ^= 1;
  EXPECT_FALSE(Ed25519KeyPair::from_keypair_bytes(data));
  EXPECT_FALSE(Ed25519KeyPair::from_keypair_bytes(Bytes(63, 1)));
  // Type 2 with 33 bytes of data: a well-formed key message, but not for an Ed25519 key.
  EXPECT_FALSE(Ed25519PublicKey::decode_protobuf(hex("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99")));
  // Announces 0x1f = 31 bytes of key data and then ends.
  EXPECT_FALSE(Ed25519PublicKey::decode_protobuf(hex("0801121f") ));
}

TEST(Keys, SignAndVerify) {
  auto kp = Ed25519KeyPair::generate();
  ASSERT_TRUE(kp);
  Bytes msg{'h', 'i'};
  auto sig = kp->sign(msg);
  EXPECT_TRUE(kp->public_key().verify(msg, sig));
  msg[0] = 'H';
  EXPECT_FALSE(kp->public_key().verify(msg, sig));
  EXPECT_FALSE(kp->public_key().verify(msg, std::span(sig).first(63)));
  auto other = Ed25519KeyPair::generate();
  EXPECT_NE(other->public_key(), kp->public_key());
  EXPECT_EQ(kp->public_key().encode_protobuf().size(), Ed25519PublicKey::kEncodedSize);
}

TEST(PeerIdTest, Ed25519PeerIdIsIdentityMultihashOfEncodedKey) {
  auto key = Ed25519PublicKey::decode_protobuf(hex(kPublicKeyHex));
  ASSERT_TRUE(key);
  PeerId id = PeerId::from_public_key(*key);
  // 0x00 is the identity multihash code and 0x24 = 36 the length of the encoded key, which follows
  // unhashed; hence 2 + 36 = 38 bytes.
  Bytes expected = hex("0024");
  auto enc = hex(kPublicKeyHex);
  expected.insert(expected.end(), enc.begin(), enc.end());
  EXPECT_EQ(id.to_bytes(), expected);
  EXPECT_EQ(id.to_bytes().size(), 38u);
  std::string text = id.to_string();
  // The first six bytes, 00 24 08 01 12 20, are the same for Ed25519 ids of this form, which fixes
  // the start of the base58 text. The leading zero byte gives the "1".
  EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
  auto parsed = PeerId::from_string(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  // The id holds the whole encoded key, so the key can be read back from the parsed text alone.
  EXPECT_EQ(parsed->ed25519_public_key(), *key);
  EXPECT_EQ(fmt::format("{}", id), text);
}

TEST(PeerIdTest, DocumentExamplesParse) {
  auto ed = PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed) << ed.error().message();
  auto key = ed->ed25519_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(PeerId::from_public_key(*key), *ed);
  EXPECT_EQ(ed->to_string(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  auto sha = PeerId::from_string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha) << sha.error().message();
  // A SHA-256 multihash: code 0x12, length 0x20, then the 32-byte digest, 34 bytes together. The
  // key can't be recovered from a digest, so asking for it must fail.
  EXPECT_EQ(sha->to_bytes().size(), 34u);
  EXPECT_EQ(sha->to_bytes()[0], 0x12);
  EXPECT_FALSE(sha->ed25519_public_key());

  auto cid = PeerId::from_string("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().message();
  // This text is a CID in base32, marked by its leading "b". Its first byte is again 0x12 because
  // the CID's own prefix is stripped and just the multihash is kept.
  EXPECT_EQ(cid->to_bytes()[0], 0x12);
  EXPECT_EQ(*cid, *sha);  // the same peer in both text forms
}

TEST(PeerIdTest, LongKeysAreHashed) {
  Bytes big(100, 7);
  PeerId id = PeerId::from_encoded_public_key(big);
  EXPECT_EQ(id.to_bytes().size(), 34u);
  EXPECT_EQ(id.to_bytes()[0], 0x12);
  EXPECT_EQ(id.to_bytes()[1], 32);
  // 42 bytes is still short enough to be stored unhashed: 2 + 42 = 44, where hashing would give
  // 34.
  Bytes small(42, 7);
  EXPECT_EQ(PeerId::from_encoded_public_key(small).to_bytes().size(), 44u);
}

TEST(PeerIdTest, InvalidInputsAreRejected) {
  // "0OIl" uses the four characters base58 leaves out. "xyz" is valid base58 but decodes to 02 df
  // a5, which is no accepted multihash. The last text ends in "1", which base32 doesn't have.
  const char* bad_texts[] = {"", "0OIl", "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",  // one char short
                             "xyz", "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1"};
  for (const char* t : bad_texts) EXPECT_FALSE(PeerId::from_string(t)) << t;
  // In order: empty, a code without a length, a length of 2 with one byte left, a SHA-256 digest
  // of 1 byte instead of 32, a different hash code, and an identity hash of length 0 followed by
  // 43 surplus bytes.
  const Bytes bad_bytes[] = {{}, {0x00}, {0x00, 0x02, 0x01}, {0x12, 0x01, 0x00}, {0x13, 0x01, 0x00},
                             Bytes(45, 0x00)};
  for (const auto& b : bad_bytes) EXPECT_FALSE(PeerId::from_bytes(b));
}

TEST(PeerIdTest, HashAndOrder) {
  std::unordered_set<PeerId> set;
  for (int i = 0; i < 3; ++i) set.insert(PeerId::from_public_key(Ed25519KeyPair::generate()->public_key()));
  EXPECT_EQ(set.size(), 3u);
  auto a = *PeerId::from_string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto b = *PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_TRUE(b < a);  // 0x00... sorts before 0x12...
}

TEST(Base58, KnownVectorsAndRoundTrips) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // Each leading zero byte becomes one "1" and the rest is a base-58 number: {0, 0, 1} gives "11"
  // and then digit 1, written "2". 0xff = 4 * 58 + 23 gives "5Q".
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0xff}, "5Q"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{0x51, 0x6b, 0x6f, 0xcd, 0x0f}, "ABnLTmg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58::encode(c.bytes), c.text);
    EXPECT_EQ(base58::decode(c.text), c.bytes) << c.text;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc!", "1 1"}) EXPECT_FALSE(base58::decode(bad)) << bad;
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    Bytes b(rng() % 50);
    // About one byte in four is forced to zero, so that leading zeros, which are encoded apart
    // from the number, turn up often.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    EXPECT_EQ(base58::decode(base58::encode(b)), b);
  }
}

}  // namespace
