// DCUtR over a real circuit relay v2 connection (our relay client and transport) on loopback.
// The relay is a minimal hop server on our own swarm: it grants reservations and splices a
// CONNECT into a stop stream to the destination.
#include "mini_relay.hpp"

#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/message.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/transport/transport_set.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;

// A host with the relay transport and client, and DCUtR.
struct Host {
  std::shared_ptr<relay::RelayTransport> transport = relay::RelayTransport::create();
  TestNode node;
  Multiaddr direct;
  EventQueue<relay::Event> relay_events;
  std::shared_ptr<relay::Client> client;
  EventQueue<dcutr::Event> events;
  std::shared_ptr<dcutr::Dcutr> dcutr;

  static NodeOptions options(asio::any_io_executor ex, std::shared_ptr<relay::RelayTransport> rt) {
    NodeOptions o;
    o.noise = true;
    o.with_ping = false;
    o.swarm.setup_timeout = 1s;
    o.transport = std::make_shared<transport::TransportSet>(
        std::vector<transport::TransportPtr>{std::make_shared<LoopbackTcpTransport>(ex), std::move(rt)});
    return o;
  }
  static dcutr::Config config() {
    dcutr::Config c;
    c.addresses.allow_loopback = true;
    c.close_relayed_after = 0ms;
    return c;
  }
  explicit Host(asio::any_io_executor ex)
      : node(ex, options(ex, transport)),
        direct(node.listen()),
        relay_events(ex, 64),
        client(relay::Client::create(node.swarm, transport, relay::Config{}, sink_into<relay::Event>(relay_events))),
        events(ex, 8),
        dcutr(dcutr::Dcutr::create(node.swarm, config(), sink_into<dcutr::Event>(events))) {}

  asio::awaitable<dcutr::Succeeded> succeeded() {
    auto e = co_await events.receive();
    CO_ASSERT(e.has_value());
    if (auto* f = std::get_if<dcutr::Failed>(&*e)) throw std::runtime_error("hole punch failed: " + f->error);
    co_return std::get<dcutr::Succeeded>(std::move(*e));
  }
  void stop() {
    client->shutdown();
    node.stop();
    relay_events.close();
  }
};

TEST(DcutrRelay, UpgradesARelayedConnectionToADirectOne) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    MiniRelay r(ex);
    Host a(ex), b(ex);
    CO_ASSERT(b.node.swarm->listen(r.listen_addr()).has_value());
    for (;;) {
      auto e = co_await b.relay_events.receive();
      CO_ASSERT(e.has_value());
      if (std::holds_alternative<relay::ReservationAccepted>(*e)) break;
    }
    auto circuit = Multiaddr::parse(r.listen_addr().to_string() + "/p2p/" + b.node.peer.to_string()).value();
    CO_ASSERT(a.node.swarm->dial(circuit).has_value());

    auto op1 = b.succeeded();
    auto won_b = co_await std::move(op1);
    EXPECT_TRUE(won_b.initiator);
    EXPECT_EQ(won_b.peer, a.node.peer);
    auto op2 = a.succeeded();
    auto won_a = co_await std::move(op2);
    EXPECT_FALSE(won_a.initiator);
    EXPECT_EQ(won_a.address, b.direct);
    // The relayed connection is closed once the direct one stands (grace period 0 here).
    while (b.node.swarm->connection(won_b.relayed_connection)) co_await sleep_for(10ms);
    auto left = b.node.swarm->connections(a.node.peer);
    CO_ASSERT(left.size() == 1u);
    EXPECT_FALSE(dcutr::is_relayed(left[0].remote_addr));
    a.stop();
    b.stop();
    r.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
