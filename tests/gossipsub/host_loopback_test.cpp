// Gossipsub between two of our hosts on loopback: streams both ways, the mesh, publications in
// both directions, and what happens when the connection goes.
#include "gossip_host.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p::gossipsub::testing {
namespace {

namespace gs = libp2p::gossipsub;
using GossipNode = GossipHost;

const std::string kTopic(kHeartbeatTopic);

TEST(GossipsubHost, TwoHostsFormAMeshAndExchangeMessages) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    GossipNode a(ex), b(ex);
    auto none = a.gossip->publish(kTopic, {1});
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error(), gs::PublishError::InsufficientPeers);

    auto addr = a.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    EXPECT_TRUE(b.swarm->dial(Multiaddr::parse(addr.to_string() + "/p2p/" + a.peer.to_string()).value()));

    auto sub_a = co_await a.next<gs::PeerSubscribed>();
    auto sub_b = co_await b.next<gs::PeerSubscribed>();
    EXPECT_EQ(sub_a.peer, b.peer);
    EXPECT_EQ(sub_b.peer, a.peer);
    EXPECT_EQ(sub_a.topic, kTopic);

    // Each grafts the other as soon as it learns of the subscription; wait for both sides.
    for (int i = 0; i < 100 && (a.gossip->router().mesh_peers(kTopic).empty() ||
                                b.gossip->router().mesh_peers(kTopic).empty());
         ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(a.gossip->router().mesh_peers(kTopic), std::vector<PeerId>{b.peer});
    EXPECT_EQ(b.gossip->router().mesh_peers(kTopic), std::vector<PeerId>{a.peer});

    auto id = a.gossip->publish(kTopic, {'h', 'i'});
    EXPECT_TRUE(id);
    auto got = co_await b.next<gs::MessageReceived>();
    EXPECT_EQ(got.author, a.peer);
    EXPECT_EQ(got.source, a.peer);
    EXPECT_EQ(got.data, (gs::Bytes{'h', 'i'}));
    EXPECT_EQ(got.id, *id);

    auto back = b.gossip->publish(kTopic, {'y', 'o'});
    EXPECT_TRUE(back);
    auto got_back = co_await a.next<gs::MessageReceived>();
    EXPECT_EQ(got_back.author, b.peer);
    EXPECT_EQ(got_back.data, (gs::Bytes{'y', 'o'}));

    // Once the connection is gone the topic has no peer again.
    b.swarm->disconnect(a.peer);
    for (int i = 0; i < 100 && a.gossip->router().has_peer(b.peer); ++i) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    auto after = a.gossip->publish(kTopic, {2});
    EXPECT_FALSE(after);
    EXPECT_EQ(after.error(), gs::PublishError::InsufficientPeers);
    a.stop();
    b.stop();
  });
}

// Two connections between the hosts; the one that carries both outbound streams closes. Each
// side opens a new stream on the connection that stays, and messages flow both ways again.
TEST(GossipsubHost, StreamsMoveToTheRemainingConnection) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    GossipNode a(ex), b(ex);
    auto addr = b.listen();
    EXPECT_TRUE(a.swarm->dial(b.p2p_addr(addr)));
    auto first = co_await a.next<swarm::ConnectionEstablished>();
    co_await a.next<gs::PeerSubscribed>();
    co_await b.next<gs::PeerSubscribed>();
    auto op1 = a.swarm->dial_new_connection(b.peer, {addr});
    auto second = co_await std::move(op1);
    CO_ASSERT(second.has_value());
    CO_ASSERT(second->id != first.connection);

    // Both outbound streams were opened on the first connection, the only one then.
    a.swarm->close_connection(first.connection);
    CO_ASSERT(a.swarm->connections(b.peer).size() == 1u);

    // Publish once the peer is known to be subscribed again (the first tries may find none).
    auto publish_until_taken = [](GossipNode& from, gs::Bytes data) -> asio::awaitable<bool> {
      for (int i = 0; i < 300; ++i) {
        if (from.gossip->publish(kTopic, data)) co_return true;
        co_await sleep_for(std::chrono::milliseconds(10));
      }
      co_return false;
    };
    auto op2 = publish_until_taken(a, {'a', '2'});
    CO_ASSERT(co_await std::move(op2));
    auto got = co_await b.next<gs::MessageReceived>([](const gs::MessageReceived& m) {
      return m.data == gs::Bytes{'a', '2'};
    });
    EXPECT_EQ(got.author, a.peer);
    auto op3 = publish_until_taken(b, {'b', '2'});
    CO_ASSERT(co_await std::move(op3));
    auto back = co_await a.next<gs::MessageReceived>([](const gs::MessageReceived& m) {
      return m.data == gs::Bytes{'b', '2'};
    });
    EXPECT_EQ(back.author, b.peer);
    a.stop();
    b.stop();
  });
}

// A peer that writes a frame prefix over the limit loses its stream; the host stays usable.
TEST(GossipsubHost, OversizedFrameDropsTheStream) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    GossipNode a(ex);
    GossipHost raw(ex, /*with_gossipsub=*/false);
    auto addr = a.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    EXPECT_TRUE(raw.swarm->dial(Multiaddr::parse(addr.to_string() + "/p2p/" + a.peer.to_string()).value()));
    co_await raw.next<swarm::ConnectionEstablished>();
    auto s = co_await raw.swarm->open_stream(a.peer, protocol_list(gs::kProtocolV11));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // A length of 65537 followed by some bytes: refused from the prefix alone.
    std::vector<std::uint8_t> frame{0x81, 0x80, 0x04, 1, 2, 3};
    auto w = co_await s->stream->write(asio::buffer(frame));
    EXPECT_FALSE(w.ec);
    std::array<std::uint8_t, 64> buf;
    // Our side may first read the host's subscription frame, then the reset or end of stream.
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
      auto r = co_await s->stream->read_some(asio::buffer(buf));
      ended = r.ec.failed();
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(a.swarm->is_connected(raw.peer));
    a.stop();
    raw.stop();
  });
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub::testing
