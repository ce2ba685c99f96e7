/*
 * Checks the wire form of gossipsub RPCs at two levels. The codec tests build an Rpc, encode it
 * and compare either the exact bytes or the decoded result. The framing tests feed length-prefixed
 * bytes to a FrameDecoder, where consume reports how much input it took and next hands out
 * completed bodies, which decode_rpc can then parse.
 */
#include "libp2p/gossipsub/rpc.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p::gossipsub {
namespace {

Rpc full_rpc() {
  Rpc rpc;
  rpc.subscriptions.push_back({true, "a"});
  rpc.subscriptions.push_back({false, "b"});
  // The parentheses matter: Bytes(8, 9) is eight bytes of value 9, while Bytes{8, 9} would be two
  // bytes.
  rpc.publish.push_back(Message{Bytes{1, 2}, Bytes{3}, Bytes(8, 9), "t", Bytes(64, 5), std::nullopt});
  auto& c = rpc.control.emplace();
  c.ihave.push_back({"t", {Bytes(8, 1), Bytes(8, 2)}});
  c.iwant.push_back({{Bytes(8, 3)}});
  c.graft.push_back({"t"});
  c.prune.push_back({"t", {PeerInfo{Bytes{7}, std::nullopt}}, 60});
  return rpc;
}

TEST(Rpc, RoundTripsEveryField) {
  Rpc rpc = full_rpc();
  auto back = decode_rpc(protobuf::encode(rpc));
  ASSERT_TRUE(back);
  EXPECT_EQ(protobuf::debug_string(*back), protobuf::debug_string(rpc));
  EXPECT_EQ(back->control->prune[0].backoff, 60u);
  EXPECT_EQ(back->publish[0].seqno, Bytes(8, 9));
}

// The field numbers are those of the pubsub rpc.proto that every implementation shares.
TEST(Rpc, UsesThePubsubFieldNumbers) {
  Rpc rpc;
  rpc.subscriptions.push_back({true, "x"});
  // 0x0a is field 1, length-delimited, with 5 bytes inside: 08 01 is field 1 set to true, and 12
  // 01 'x' is field 2 with one character.
  EXPECT_EQ(protobuf::encode(rpc), (Bytes{0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 'x'}));

  Message m{Bytes{0xAA}, Bytes{0xBB}, Bytes{0xCC}, "t", Bytes{0xDD}, Bytes{0xEE}};
  EXPECT_EQ(protobuf::encode(m), (Bytes{0x0a, 1, 0xAA, 0x12, 1, 0xBB, 0x1a, 1, 0xCC, 0x22, 1, 't', 0x2a, 1, 0xDD,
                                        0x32, 1, 0xEE}));

  Rpc control;
  control.control.emplace().prune.push_back({"t", {}, 10});
  // The nested lengths count inner headers: prune holds 5 bytes, and its own tag and length make
  // control 7. The empty peer list adds no bytes.
  EXPECT_EQ(protobuf::encode(control), (Bytes{0x1a, 0x07, 0x22, 0x05, 0x0a, 0x01, 't', 0x18, 0x0a}));
}

TEST(Rpc, MalformedBodiesAreErrors) {
  // The first body promises 5 bytes but has 1, the second has a nested field cut short inside its
  // 2-byte message, and the last is a varint that never ends.
  for (Bytes bad : {Bytes{0x0a, 0x05, 0x08}, Bytes{0x12, 0x02, 0x22, 0x01, 0xff}, Bytes{0xff}}) {
    EXPECT_FALSE(decode_rpc(bad));
  }
}

TEST(FrameDecoder, ReassemblesFramesSplitAnywhere) {
  Rpc a = full_rpc(), b;
  b.subscriptions.push_back({true, "z"});
  Bytes stream = encode_frame(a);
  Bytes fb = encode_frame(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  Bytes empty_frame{0x00};
  stream.insert(stream.end(), empty_frame.begin(), empty_frame.end());

  // One-byte chunks split frames at every position, while 1000 exceeds the whole stream and
  // delivers all three frames at once.
  for (std::size_t chunk : {1u, 2u, 7u, 1000u}) {
    FrameDecoder dec;
    std::vector<Bytes> bodies;
    std::span<const std::uint8_t> rest(stream);
    while (!rest.empty()) {
      auto used = dec.consume(rest.first(std::min(chunk, rest.size())));
      ASSERT_TRUE(used);
      // Advance by what was consumed, not by the chunk size, because consume may take less than it
      // was offered.
      rest = rest.subspan(*used);
      while (auto body = dec.next()) bodies.push_back(std::move(*body));
    }
    ASSERT_EQ(bodies.size(), 3u) << chunk;
    EXPECT_EQ(protobuf::debug_string(*decode_rpc(bodies[0])), protobuf::debug_string(a));
    EXPECT_EQ(protobuf::debug_string(*decode_rpc(bodies[1])), protobuf::debug_string(b));
    EXPECT_TRUE(bodies[2].empty());
  }
}

// The length is judged from the prefix alone: the decoder refuses before taking any body byte.
TEST(FrameDecoder, RefusesOversizedAndMalformedPrefixes) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
  };
  // Varints carry 7 bits per byte, lowest first, so 80 80 04 is 4 << 14 = 65536. The 4 GiB prefix
  // is 2^32, which would become 0 if cut to 32 bits.
  const Case cases[] = {
      {"65536 is the limit", {0x80, 0x80, 0x04}, true},
      {"65537 is refused", {0x81, 0x80, 0x04, 0x00, 0x00}, false},
      {"4 GiB is refused", {0x80, 0x80, 0x80, 0x80, 0x10}, false},
      {"ten-byte varint", Bytes(10, 0xff), false},
  };
  for (const auto& c : cases) {
    FrameDecoder dec;
    auto used = dec.consume(c.input);
    EXPECT_EQ(bool(used), c.ok) << c.name;
    EXPECT_EQ(dec.failed(), !c.ok) << c.name;
    if (!c.ok) {
      // Failure is permanent: even a lone zero byte, a valid empty frame to a new decoder, is
      // refused.
      EXPECT_FALSE(dec.consume(Bytes{0}));
    }
  }
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub
