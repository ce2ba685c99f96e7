// The Kademlia glue's events while its owner is not reading: one routing update per peer,
// however many addresses arrive for it, and a bounded backlog across peers.
#include "libp2p/kademlia/kademlia.hpp"

#include "../swarm/test_host.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

namespace kad = libp2p::kademlia;

PeerId random_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

Multiaddr addr(int i) {
  return Multiaddr::parse("/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/tcp/4001").value();
}

TEST(KademliaEvents, UpdatesOfOnePeerMergeAndTheBacklogIsBounded) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode node(ex);
    EventQueue<kad::Event> events(ex, 1);  // the owner reads nothing until the end
    kad::Config config;
    config.protocol = "/vellumark/kad/1.0.0";
    config.automatic_bootstrap_delay = std::chrono::steady_clock::duration::zero();
    config.periodic_bootstrap = std::chrono::steady_clock::duration::zero();
    auto kademlia = kad::Kademlia::create(node.swarm, config, sink_into<kad::Event>(events));

    const PeerId pushed = random_peer();
    for (int i = 0; i < 300; ++i) kademlia->add_address(pushed, addr(i));
    std::vector<PeerId> others;
    for (std::size_t i = 0; i < 2 * kad::kMaxPendingEvents; ++i) {
      others.push_back(random_peer());
      kademlia->add_address(others.back(), addr(static_cast<int>(i)));
    }
    co_await sleep_for(std::chrono::milliseconds(50));

    std::size_t updates = 0, of_pushed = 0;
    while (auto e = events.try_receive()) {
      auto* u = std::get_if<kad::RoutingUpdated>(&*e);
      if (!u) continue;
      ++updates;
      if (u->peer == pushed) {
        EXPECT_EQ(u->is_new_peer, ++of_pushed == 1);
      }
      co_await sleep_for(std::chrono::milliseconds(1));  // lets the glue hand over its next one
    }
    // 300 addresses: one update in the owner's queue, one being handed over, the rest merged.
    EXPECT_LE(of_pushed, 3u);
    EXPECT_LE(updates, kad::kMaxPendingEvents + 2);
    kademlia->shutdown();
    node.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
