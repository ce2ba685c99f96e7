/*
 * Checks signed peer records from both directions: one sealed by another implementation must open
 * here, and one sealed here must open again with the same peer, sequence number and addresses.
 * Opening has to verify the signature under the right domain, the payload type, and that the peer
 * named inside is the one whose key signed. The refusal tests build envelopes by hand with the
 * lower-level seal call, since the convenience function ties the record to its signing key. Keys
 * come from fixed seeds, so runs are repeatable.
 */
#include "libp2p/record/envelope.hpp"
#include "libp2p/record/peer_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::record {
namespace {

// Reads two digits per byte; the loop condition drops an odd last digit. Text without a leading
// hex digit in a pair makes std::stoi throw.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Repeats one byte over the whole seed, so equal arguments give the same key and peer id, and
// different arguments stand for different peers.
Ed25519KeyPair key_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return Ed25519KeyPair::from_seed(seed);
}

std::vector<Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<Multiaddr> out;
  // The parse result is dereferenced unchecked, so pass just literals known to parse.
  for (auto t : texts) out.push_back(*Multiaddr::parse(t));
  return out;
}

// Sealed by js-libp2p (@libp2p/peer-record RecordEnvelope.seal) for peer
// 12D3KooW9uf5eBgHdrfBSdTsKfdJ1f9tqPm53WM8Fu6YPFoxVyVL, seq 1234567.
constexpr std::string_view kJsEnvelope =
    "0a2408011220015b06cae5346d1e19809e7ff2b59f0864b4ddfc5e1f28f4e866a200f3e9635b120203011a460a260024080112"
    "20015b06cae5346d1e19809e7ff2b59f0864b4ddfc5e1f28f4e866a200f3e9635b1087ad4b1a0a0a08047f000001060fa11a0c"
    "0a0a040a000001062328dd032a40a7145f6f82047561588efc34e1bbed425949d6b5047a9ffc0bee01e7c321a03a8306b7d0640c"
    "ecc311c2bb57f416ac6a1a861bc7871241856cf0626e0d5d3400";

TEST(PeerRecord, OpensARecordSealedByJsLibp2p) {
  auto rec = open_signed_peer_record(from_hex(kJsEnvelope));
  ASSERT_TRUE(rec) << rec.error().chain();
  EXPECT_EQ(rec->peer.to_string(), "12D3KooW9uf5eBgHdrfBSdTsKfdJ1f9tqPm53WM8Fu6YPFoxVyVL");
  EXPECT_EQ(rec->seq, 1234567u);
  EXPECT_EQ(rec->addresses, addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.1/tcp/9000/ws"}));
}

TEST(PeerRecord, OurRecordOpensWithOurPeerIdAndAddresses) {
  auto key = key_from(7);
  auto a = addrs({"/ip4/127.0.0.1/tcp/9100", "/ip4/192.168.1.2/tcp/9100"});
  auto sealed = make_signed_peer_record(key, 42, a);
  ASSERT_TRUE(sealed);
  auto rec = open_signed_peer_record(*sealed);
  ASSERT_TRUE(rec) << rec.error().chain();
  EXPECT_EQ(rec->peer, PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(rec->seq, 42u);
  EXPECT_EQ(rec->addresses, a);
  // The layout a js verifier expects: payload type 03 01 and the js signing domain.
  auto env = open(*sealed, "libp2p-peer-record");
  // Opens the outer envelope directly, because the peer record call returns the decoded record and
  // not the payload type.
  ASSERT_TRUE(env);
  EXPECT_EQ(env->payload_type, (std::vector<std::uint8_t>{0x03, 0x01}));
}

TEST(PeerRecord, RefusesARecordWithoutAddresses) {
  EXPECT_FALSE(make_signed_peer_record(key_from(1), 1, {}));
}

TEST(PeerRecord, TamperedOrMisattributedEnvelopesAreRefused) {
  auto key = key_from(3);
  auto good = *make_signed_peer_record(key, 5, addrs({"/ip4/127.0.0.1/tcp/1"}));

  // Any flipped byte in payload or signature breaks the signature (or the decoding).
  for (std::size_t i = 40; i < good.size(); i += 7) {
    // Starts from a fresh copy, so each refusal comes from a single flipped bit. Bytes 40, 47, 54
    // and so on are sampled.
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open_signed_peer_record(bad)) << "byte " << i;
  }
  // Signed for another domain.
  EXPECT_FALSE(open(good, "libp2p-routing-state"));

  // A record naming another peer, signed by our key.
  PeerRecordMessage m;
  // Names the peer of seed 4 while seed 3 signs below. The signature is valid, so the comparison
  // of the two peers has to refuse it.
  m.peer_id = PeerId::from_public_key(key_from(4).public_key()).to_bytes();
  m.seq = 1;
  m.addresses.push_back({addrs({"/ip4/127.0.0.1/tcp/1"})[0].to_bytes()});
  auto other = seal(key, kPeerRecordDomain, kPeerRecordPayloadType, protobuf::encode(m));
  auto r = open_signed_peer_record(other);
  ASSERT_FALSE(r);
  // Checks the reason as well, so that a refusal on some other ground does not pass for the peer
  // check.
  EXPECT_NE(r.error().chain().find("does not match"), std::string::npos);

  // A correctly signed envelope of another payload type.
  auto wrong_type = seal(key, kPeerRecordDomain, std::vector<std::uint8_t>{0x01}, protobuf::encode(m));
  EXPECT_FALSE(open_signed_peer_record(wrong_type));
}

TEST(Envelope, SignedContentIsLengthPrefixedDomainTypeAndPayload) {
  std::vector<std::uint8_t> type{0x03, 0x01};
  std::vector<std::uint8_t> payload{0xaa, 0xbb, 0xcc};
  auto c = signed_content("ab", type, payload);
  // Each part follows its own length: 2 for "ab", 2 for the type, 3 for the payload, ten bytes in
  // all. The lengths fix the boundaries, so bytes cannot move from one part to the next and still
  // give the same signed content.
  EXPECT_EQ(c, (std::vector<std::uint8_t>{2, 'a', 'b', 2, 0x03, 0x01, 3, 0xaa, 0xbb, 0xcc}));
}

}  // namespace
}  // namespace vellumark::libp2p::record
