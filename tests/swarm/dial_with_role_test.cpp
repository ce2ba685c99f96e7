// Swarm::dial_with_role: a dial whose security and muxer upgrade runs in the role asked for,
// beside any connection or dial the peer already has.
#include "test_host.hpp"

#include "libp2p/multistream/select.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <array>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using swarm::ConnectionEstablished;

// The remote of the first test: accepts one socket and upgrades it as the dialer.
asio::awaitable<void> accept_as_dialer(tcp::acceptor& acceptor, Ed25519KeyPair key, PeerId expected,
                                       std::optional<Result<swarm::UpgradedConnection>>& out) {
  auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out = make_error(ec.message());
    co_return;
  }
  auto up = swarm::make_noise_yamux_upgrader(key);
  auto op = up->upgrade(std::make_unique<TcpByteStream>(std::move(sock)), Role::Dialer, expected);
  out = co_await std::move(op);
}

// Our side dials, the remote accepts; but the remote runs the upgrade as the dialer (the Noise
// initiator, the yamux client) and our swarm as the listener. Ping through the result proves
// both ends agree on their roles.
TEST(DialWithRole, DialerUpgradesAsListener) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    opts.noise = true;
    opts.with_ping = true;
    TestNode a(ex, opts);
    auto b_key = Ed25519KeyPair::generate().value();
    PeerId b_peer = PeerId::from_public_key(b_key.public_key());
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Multiaddr b_addr = tcp_addr(acceptor.local_endpoint());

    // The remote: accept, upgrade as the dialer, expecting A.
    std::optional<Result<swarm::UpgradedConnection>> remote;
    asio::co_spawn(ex, accept_as_dialer(acceptor, b_key, a.peer, remote), asio::detached);

    auto op1 = a.swarm->dial_with_role(b_peer, {b_addr}, Role::Listener);
    auto info = co_await std::move(op1);
    CO_ASSERT(info.has_value());
    EXPECT_EQ(info->peer, b_peer);
    EXPECT_EQ(info->role, Role::Dialer);  // we did open the socket
    EXPECT_EQ(info->remote_addr, b_addr);
    while (!remote) co_await sleep_for(5ms);
    CO_ASSERT(remote->has_value());
    EXPECT_EQ((*remote)->peer, a.peer);

    // The remote opens a ping stream into A's swarm, which serves it.
    auto s = co_await (*remote)->muxer->open_stream();
    CO_ASSERT(s.has_value());
    multistream::DialerOptions dopts;
    dopts.lazy = false;
    auto op2 = multistream::select_dialer(std::move(*s), protocol_list(ping::kProtocol), dopts);
    auto n = co_await std::move(op2);
    CO_ASSERT(n.has_value());
    std::array<std::uint8_t, ping::kPingSize> payload{};
    payload[0] = 42;
    auto w = co_await n->stream->write(asio::buffer(payload));
    CO_ASSERT(!w.ec);
    std::array<std::uint8_t, ping::kPingSize> echo{};
    auto r = co_await read_exact(*n->stream, echo);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(echo, payload);
    (*remote)->muxer->close();
    a.stop();
  });
}

// Connected already: the dial still makes a second connection. Both sides upgrading as the
// listener cannot agree, so that dial fails within the set-up timeout. Bad addresses are refused
// before anything is dialed.
TEST(DialWithRole, BypassesExistingConnectionsAndReportsFailures) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    opts.noise = true;
    opts.swarm.setup_timeout = 500ms;
    TestNode a(ex, opts), b(ex, opts), c(ex, opts);
    auto b_addr = b.listen();
    EXPECT_TRUE(a.swarm->dial(b.p2p_addr(b_addr)));
    auto op1 = a.swarm_event<ConnectionEstablished>();
    co_await std::move(op1);

    auto op2 = a.swarm->dial_with_role(b.peer, {b.p2p_addr(b_addr)}, Role::Dialer);
    auto second = co_await std::move(op2);
    CO_ASSERT(second.has_value());
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 2u);

    auto op3 = a.swarm->dial_with_role(b.peer, {b_addr}, Role::Listener);
    auto both_listeners = co_await std::move(op3);
    CO_ASSERT(!both_listeners.has_value());
    EXPECT_NE(both_listeners.error().chain().find("timed out"), std::string::npos) << both_listeners.error().chain();

    struct Refusal {
      std::vector<Multiaddr> addrs;
      std::string text;
    };
    std::vector<Refusal> refusals = {
        {{}, "no address"},
        {{c.p2p_addr(b_addr)}, "names another peer"},
        {{Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1").value()}, "no transport"},
    };
    for (auto& r : refusals) {
      auto op = a.swarm->dial_with_role(b.peer, r.addrs, Role::Listener);
      auto res = co_await std::move(op);
      CO_ASSERT(!res.has_value());
      EXPECT_NE(res.error().chain().find(r.text), std::string::npos) << res.error().chain();
    }
    auto op4 = a.swarm->dial_with_role(a.peer, {b_addr}, Role::Dialer);
    auto self_dial = co_await std::move(op4);
    EXPECT_FALSE(self_dial.has_value());
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 2u);
    a.stop();
    b.stop();
    c.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
