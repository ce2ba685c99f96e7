/*
 * Tests how gossipsub messages are signed, validated and identified. Each test starts from a
 * message signed with a deterministic key, then inspects it or edits it after signing and passes
 * it to validate_message. Validation ties the author id, the key and the signature together, and
 * on success returns the author, the numeric seqno and the message id.
 */
#include "libp2p/gossipsub/signed_message.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vellumark::libp2p::gossipsub {
namespace {

using testing::key_for;
using testing::peer_for;

// The same n supplies both the signing key and the author id, so the result validates until a test
// edits it.
Message signed_by(std::uint8_t n, std::uint64_t seqno = 42, Bytes data = {1, 2, 3}) {
  return make_signed_message(key_for(n), peer_for(n), "topic", std::move(data), seqno);
}

TEST(SignedMessage, LayoutOfOurMessages) {
  Message m = signed_by(1, 0x0102030405060708ULL);
  EXPECT_EQ(m.from, peer_for(1).to_bytes());
  // The seqno travels as eight big-endian bytes, so the most significant byte, 1, comes first.
  EXPECT_EQ(m.seqno, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // An Ed25519 peer id embeds the public key, so the message need not carry it separately.
  EXPECT_FALSE(m.key.has_value());
  ASSERT_TRUE(m.signature);
  EXPECT_EQ(m.signature->size(), 64u);

  // The signed bytes: the prefix, then the message without signature and key.
  Message bare = m;
  bare.signature.reset();
  Bytes expected{'l', 'i', 'b', 'p', '2', 'p', '-', 'p', 'u', 'b', 's', 'u', 'b', ':'};
  auto enc = protobuf::encode(bare);
  expected.insert(expected.end(), enc.begin(), enc.end());
  // m still has its signature here, so signing_input itself must leave that field out to match the
  // bytes built from bare.
  EXPECT_EQ(signing_input(m), expected);
  EXPECT_TRUE(key_for(1).public_key().verify(expected, *m.signature));

  auto id = compute_message_id(m);
  auto valid = validate_message(m);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(valid->author, peer_for(1));
  EXPECT_EQ(valid->seqno, 0x0102030405060708ULL);
  EXPECT_EQ(valid->id, id);
}

TEST(SignedMessage, StrictValidation) {
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    bool valid;
  };
  auto key_of = [](std::uint8_t n) { return key_for(n).public_key().encode_protobuf(); };
  // The key field lies outside the signed bytes, so adding the author's own key keeps the message
  // valid, while another peer's key fails because it does not match the author id. Changes to
  // data, topic, author or seqno alter the signed bytes themselves.
  const Case cases[] = {
      {"as signed", [](Message&) {}, true},
      {"with the author's key", [&](Message& m) { m.key = key_of(1); }, true},
      {"with another peer's key", [&](Message& m) { m.key = key_of(2); }, false},
      {"with a malformed key", [](Message& m) { m.key = Bytes{1, 2, 3}; }, false},
      {"unsigned", [](Message& m) { m.signature.reset(); }, false},
      {"data changed", [](Message& m) { m.data->push_back(4); }, false},
      {"topic changed", [](Message& m) { m.topic = "other"; }, false},
      {"signature flipped", [](Message& m) { (*m.signature)[10] ^= 1; }, false},
      {"no author", [](Message& m) { m.from.reset(); }, false},
      {"author is not a peer id", [](Message& m) { m.from = Bytes{0x00, 0x05, 1}; }, false},
      {"another author", [](Message& m) { m.from = peer_for(2).to_bytes(); }, false},
      {"no seqno", [](Message& m) { m.seqno.reset(); }, false},
      {"7-byte seqno", [](Message& m) { m.seqno->pop_back(); }, false},
      {"9-byte seqno", [](Message& m) { m.seqno->push_back(0); }, false},
      {"no topic", [](Message& m) { m.topic.reset(); }, false},
  };
  for (const auto& c : cases) {
    // Each case edits a freshly signed message, so no change carries over into the next one.
    Message m = signed_by(1);
    c.change(m);
    EXPECT_EQ(bool(validate_message(m)), c.valid) << c.name;
  }
}

// Only Ed25519 keys can be recovered from an id; a hashed id without `key` cannot be checked.
TEST(SignedMessage, HashedAuthorIdsNeedTheKeyField) {
  // An id of this form holds only a SHA-256 hash of the public key, from which the key cannot be
  // derived.
  auto rsa_like = PeerId::from_string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa_like);
  Message m = signed_by(1);
  m.from = rsa_like->to_bytes();
  auto v = validate_message(m);
  ASSERT_FALSE(v);
  // The exact text matters because replacing the author also breaks the signature; it shows that
  // validation stopped at key recovery instead.
  EXPECT_EQ(v.error().message(), "message author key cannot be recovered");
}

// The id depends on author and seqno. Here a and b differ in data, topic and signature yet share
// an id, while changing seqno 7 to 8, or author 1 to 2, gives a new one.
TEST(SignedMessage, IdIgnoresDataAndTopic) {
  Message a = signed_by(1, 7, {1});
  Message b = signed_by(1, 7, {2});
  b.topic = "elsewhere";
  EXPECT_EQ(compute_message_id(a), compute_message_id(b));
  EXPECT_NE(compute_message_id(a), compute_message_id(signed_by(1, 8, {1})));
  EXPECT_NE(compute_message_id(a), compute_message_id(signed_by(2, 7, {1})));
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub
