#include "libp2p/gossipsub/message_id.hpp"
#include "libp2p/gossipsub/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vellumark::libp2p::gossipsub {
namespace {

// The SipHash paper's vector (SipHash-2-4, key 00..0f, message 00..0e) checks the core
// that SipHash-1-3 shares; feeding it in odd pieces checks the streaming.
TEST(SipHash, MatchesThePublishedVector) {
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> msg(15);
  std::iota(msg.begin(), msg.end(), 0);
  SipHasher whole(k0, k1, 2, 4);
  whole.update(msg);
  EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5ULL);
  SipHasher pieces(k0, k1, 2, 4);
  pieces.update(std::span(msg).subspan(0, 3));
  pieces.update(std::span(msg).subspan(3, 9));
  pieces.update(std::span(msg).subspan(12));
  EXPECT_EQ(pieces.finish(), 0xa129ca6149be45e5ULL);
}

TEST(MessageId, DependsOnAuthorAndSeqnoOnly) {
  std::vector<std::uint8_t> key(36, 7);
  AuthorMultihash author{0, key};
  auto a = message_id(author, 1000);
  EXPECT_EQ(a, message_id(author, 1000));
  EXPECT_NE(a, message_id(author, 1001));
  EXPECT_NE(a, message_id(std::nullopt, 1000));
  EXPECT_NE(message_id(author, std::nullopt), message_id(author, 0));
}

// The input is exactly code, length, digest, presence, seqno (68 bytes for Ed25519 authors).
TEST(MessageId, HashesTheDocumentedByteSequence) {
  std::vector<std::uint8_t> key(36);
  std::iota(key.begin(), key.end(), 1);
  std::vector<std::uint8_t> input;
  auto put = [&](std::uint64_t v) { for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  put(0);
  put(36);
  input.insert(input.end(), key.begin(), key.end());
  put(1);
  put(0x0123456789abcdefULL);
  ASSERT_EQ(input.size(), 36u + 32u);
  SipHasher h(0, 0, 1, 3);
  h.update(input);
  std::uint64_t v = h.finish();
  // Independent value: Rust's standard DefaultHasher (SipHash-1-3, zero key) over the same bytes.
  EXPECT_EQ(v, 0x4485d85072c941a2ULL);
  EXPECT_EQ(SipHasher(0, 0, 1, 3).finish(), 0xd1fba762150c532cULL);
  auto id = message_id(AuthorMultihash{0, key}, 0x0123456789abcdefULL);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub
