/*
 * Checks that a FIND_NODE request survives encoding and that the response decoder drops unusable
 * entries but rejects a wrong type or broken input.
 */
#include "libp2p/kademlia/message.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p::kademlia {
namespace {

TEST(KademliaCodec, FindNodeRequestAndResponse) {
  auto target = testing::peer(1);
  auto req = encode_find_node(target);
  ASSERT_GT(req.size(), 1u);
  // The prefix counts the bytes after itself, so subspan(1) below leaves exactly the message.
  EXPECT_EQ(req[0], req.size() - 1);  // one-byte length prefix
  auto m = protobuf::decode<DhtMessage>(std::span(req).subspan(1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MessageType::FindNode);
  EXPECT_EQ(m->key, target.to_bytes());

  DhtMessage resp;
  resp.type = MessageType::FindNode;
  // The lone byte 0xff is no multiaddr: it is dropped, while the peer keeps its good address.
  resp.closer_peers.push_back({testing::peer(2).to_bytes(), {Multiaddr::parse("/ip4/127.0.0.1/tcp/5")->to_bytes(), {0xff}}, ConnectionType::Connected});
  resp.closer_peers.push_back({{0x01, 0x02}, {}, ConnectionType::NotConnected});  // not a peer id: skipped
  auto found = decode_find_node_response(protobuf::encode(resp));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].peer, testing::peer(2));
  EXPECT_EQ((*found)[0].addrs, std::vector<Multiaddr>{*Multiaddr::parse("/ip4/127.0.0.1/tcp/5")});

  DhtMessage ping;
  ping.type = MessageType::Ping;
  EXPECT_FALSE(decode_find_node_response(protobuf::encode(ping)));
  // type 0 (PUT_VALUE) when absent: not an answer to FIND_NODE.
  EXPECT_FALSE(decode_find_node_response(std::vector<std::uint8_t>{}));
  // A length of 5 with a single byte after it: truncated input must fail, not give a partial
  // answer.
  EXPECT_FALSE(decode_find_node_response(std::vector<std::uint8_t>{0x42, 0x05, 0x0a}));
}

}  // namespace
}  // namespace vellumark::libp2p::kademlia
