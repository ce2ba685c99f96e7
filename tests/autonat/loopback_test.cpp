// Our client against our server on 127.0.0.1 (with only_global_ips off, since loopback is not
// public; the public-address rules have their own tests and the namespace tests).
#include "autonat_node.hpp"

#include <gtest/gtest.h>


namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using autonat::InboundProbe;
using autonat::NatStatus;
using autonat::OutboundProbe;
using autonat::ProbeVerdict;
using autonat::ResponseStatus;
using autonat::StatusChanged;

autonat::Config loopback_config() {
  auto c = fast_autonat_config();
  c.only_global_ips = false;
  return c;
}


TEST(AutonatLoopback, ReachableClientTurnsPublicAndConfirmsItsAddress) {
  run_io([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AutonatNode server(ex, loopback_config());
    AutonatNode client(ex, loopback_config());
    Multiaddr server_addr = server.listen("/ip4/127.0.0.1/tcp/0");
    Multiaddr client_addr = client.listen("/ip4/127.0.0.1/tcp/0");
    client.autonat->add_server(server.peer, server_addr);

    auto probe = co_await client.next<OutboundProbe>();
    EXPECT_EQ(probe.server, server.peer);
    EXPECT_EQ(probe.verdict, ProbeVerdict::Reachable) << probe.error;
    EXPECT_EQ(probe.address, client_addr);
    auto changed = co_await client.next<StatusChanged>();
    EXPECT_EQ(changed.old_status, NatStatus::unknown());
    EXPECT_EQ(changed.new_status, NatStatus::public_at(client_addr));
    EXPECT_EQ(fmt::format("{}", changed.new_status), "Public(" + client_addr.to_string() + ")");
    // Confirmed before the probe was reported (its swarm event may come before or after).
    EXPECT_EQ(client.swarm->external_addresses(), std::vector<Multiaddr>{client_addr});

    auto served = co_await server.next<InboundProbe>();
    EXPECT_EQ(served.peer, client.peer);
    EXPECT_EQ(served.status, ResponseStatus::Ok) << served.error;
    EXPECT_EQ(served.address, client_addr);

    // More probes raise the confidence without another status event.
    for (std::size_t i = 1; i <= 3; ++i) {
      auto again = co_await client.next<OutboundProbe>();
      EXPECT_EQ(again.verdict, ProbeVerdict::Reachable) << again.error;
    }
    EXPECT_EQ(client.autonat->confidence(), 3u);
    EXPECT_EQ(client.autonat->status(), NatStatus::public_at(client_addr));
    // The dial-back connections were closed once they had proved the point. Each node also probes
    // the other, and a dial-back the client closed reaches the server's books a moment later.
    for (int i = 0; i < 500 && server.swarm->connections(client.peer).size() > 1; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(server.swarm->connections(client.peer).size(), 1u);
    client.stop();
    server.stop();
  });
}

TEST(AutonatLoopback, UnreachableClientTurnsPrivate) {
  run_io([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AutonatNode server(ex, loopback_config());
    AutonatNode client(ex, loopback_config());
    Multiaddr server_addr = server.listen("/ip4/127.0.0.1/tcp/0");
    // The client claims an address where nobody listens: a port we bind and release.
    Multiaddr dead = [&] {
      AutonatNode tmp(ex, loopback_config());
      auto a = tmp.listen("/ip4/127.0.0.1/tcp/0");
      tmp.stop();
      return a;
    }();
    client.swarm->add_external_address(dead);
    client.autonat->add_server(server.peer, server_addr);

    auto probe = co_await client.next<OutboundProbe>();
    EXPECT_EQ(probe.verdict, ProbeVerdict::Unreachable);
    EXPECT_EQ(probe.error, "E_DIAL_ERROR: dial failed");
    auto changed = co_await client.next<StatusChanged>();
    EXPECT_EQ(changed.old_status, NatStatus::unknown());
    EXPECT_EQ(changed.new_status, NatStatus::private_());
    auto served = co_await server.next<InboundProbe>();
    EXPECT_EQ(served.status, ResponseStatus::DialError);
    client.stop();
    server.stop();
  });
}

TEST(AutonatLoopback, ServerRefusesLoopbackClientsWhenOnlyPublicIpsCount) {
  run_io([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AutonatNode server(ex, fast_autonat_config());  // only_global_ips on
    AutonatNode client(ex, loopback_config());
    Multiaddr server_addr = server.listen("/ip4/127.0.0.1/tcp/0");
    client.listen("/ip4/127.0.0.1/tcp/0");
    client.autonat->add_server(server.peer, server_addr);

    auto probe = co_await client.next<OutboundProbe>();
    EXPECT_EQ(probe.verdict, ProbeVerdict::Inconclusive);
    EXPECT_EQ(probe.error, "E_DIAL_REFUSED: refusing to dial peer with blocked observed address");
    auto served = co_await server.next<InboundProbe>();
    EXPECT_EQ(served.status, ResponseStatus::DialRefused);
    // Refusals say nothing about us: still unknown, and no dial-back was made.
    EXPECT_EQ(client.autonat->status(), NatStatus::unknown());
    EXPECT_EQ(server.swarm->connections(client.peer).size(), 1u);
    client.stop();
    server.stop();
  });
}

TEST(AutonatLoopback, ClientWithoutPublicAddressesAsksNobody) {
  run_io([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AutonatNode server(ex, loopback_config());
    AutonatNode client(ex, fast_autonat_config());  // only_global_ips on, listening on loopback
    Multiaddr server_addr = server.listen("/ip4/127.0.0.1/tcp/0");
    client.listen("/ip4/127.0.0.1/tcp/0");
    client.autonat->add_server(server.peer, server_addr);
    auto probe = co_await client.next<OutboundProbe>();
    EXPECT_FALSE(probe.server);
    EXPECT_EQ(probe.error, "no public address to probe");
    EXPECT_FALSE(client.swarm->is_connected(server.peer));
    client.stop();
    server.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
