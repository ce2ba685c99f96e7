// Connection limits: over a limit the newest connection goes, the ones already open keep
// working, and a protected peer still gets in.
#include "test_host.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, up to about two seconds.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
  for (int i = 0; i < 100 && !pred(); ++i) co_await sleep_for(20ms);
  co_return pred();
}

TEST(ConnectionLimits, NewestConnectionGoesAndProtectedPeersGetIn) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions limited;
    limited.swarm.max_established_incoming = 2;
    limited.swarm.max_established_per_peer = 1;
    TestNode server(ex, limited), a(ex), b(ex), c(ex), master(ex);
    auto addr = server.listen();
    server.swarm->protect_peer(master.peer);
    for (auto* n : {&a, &b, &c, &master}) n->swarm->address_book().add(server.peer, addr);

    auto op1 = a.swarm->connect(server.peer);
    CO_ASSERT((co_await std::move(op1)).has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->is_connected(a.peer); }));
    // A second connection from the same peer is over the per-peer limit.
    auto op2 = a.swarm->dial_new_connection(server.peer, {addr});
    (void)co_await std::move(op2);
    co_await sleep_for(200ms);
    EXPECT_EQ(server.swarm->connections(a.peer).size(), 1u);

    auto op3 = b.swarm->connect(server.peer);
    CO_ASSERT((co_await std::move(op3)).has_value());
    CO_ASSERT(co_await eventually([&] { return server.swarm->is_connected(b.peer); }));
    // The third peer is over the incoming total: its connection is closed by the server.
    auto op4 = c.swarm->connect(server.peer);
    (void)co_await std::move(op4);
    EXPECT_TRUE(co_await eventually([&] { return !c.swarm->is_connected(server.peer); }));
    EXPECT_FALSE(server.swarm->is_connected(c.peer));
    // The protected peer is not held to the total.
    auto op5 = master.swarm->connect(server.peer);
    CO_ASSERT((co_await std::move(op5)).has_value());
    EXPECT_TRUE(co_await eventually([&] { return server.swarm->is_connected(master.peer); }));
    EXPECT_EQ(server.swarm->established(swarm::Role::Listener), 3u);
    // What was open before keeps working.
    auto op6 = a.swarm->open_stream(server.peer, {"/ipfs/ping/1.0.0"});
    EXPECT_TRUE((co_await std::move(op6)).has_value());
    for (auto* n : {&server, &a, &b, &c, &master}) n->stop();
  });
}

// Opens a raw TCP connection to `ep`; with `first_bytes` it sends them, otherwise it stays silent.
asio::awaitable<tcp::socket> raw_connect(asio::any_io_executor ex, tcp::endpoint ep, std::string first_bytes = {}) {
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error("connect: " + ec.message());
  if (!first_bytes.empty()) {
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(first_bytes), asio::as_tuple(asio::use_awaitable));
    if (wec) throw std::runtime_error("write: " + wec.message());
  }
  co_return s;
}

// True when the server closes `s` (within 10 s; the deadlines under test are far shorter or
// far longer than that).
asio::awaitable<bool> closed_by_server(tcp::socket& s) {
  asio::steady_timer guard(s.get_executor(), 10s);
  guard.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.cancel();
  });
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      guard.cancel();
      co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
}

TEST(ConnectionLimits, SilentSocketsGiveWayToARealPeer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions limited;
    limited.swarm.max_pending_incoming = 4;
    limited.swarm.setup_timeout = 60s;                // neither deadline runs out in this test
    limited.swarm.inbound_first_byte_timeout = 60s;
    limited.noise = true;
    NodeOptions real;
    real.noise = true;
    TestNode server(ex, limited), client(ex, real);
    auto addr = server.listen();
    auto ep = *LoopbackTcpTransport::endpoint(addr);
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(co_await raw_connect(ex, ep));
    co_await sleep_for(100ms);
    // Every slot is taken by a silent socket; a real peer still completes its handshake, and
    // the oldest silent socket is the one that made room.
    client.swarm->address_book().add(server.peer, addr);
    auto op = client.swarm->connect(server.peer);
    CO_ASSERT((co_await std::move(op)).has_value());
    auto op2 = client.swarm->open_stream(server.peer, {"/ipfs/ping/1.0.0"});
    EXPECT_TRUE((co_await std::move(op2)).has_value());
    EXPECT_TRUE(co_await closed_by_server(silent.front()));
    server.stop();
    client.stop();
  });
}

TEST(ConnectionLimits, HandshakeSlotsStayBounded) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions limited;
    limited.swarm.max_pending_incoming = 2;
    limited.swarm.setup_timeout = 1s;
    limited.swarm.inbound_first_byte_timeout = 60s;
    TestNode server(ex, limited), client(ex);
    auto addr = server.listen();
    auto ep = *LoopbackTcpTransport::endpoint(addr);
    // Both slots hold peers that have spoken (a multistream header cut short): none is silent,
    // so the next connection is closed before any handshake.
    std::vector<tcp::socket> talking;
    for (int i = 0; i < 2; ++i) talking.push_back(co_await raw_connect(ex, ep, "\x13/multistream"));
    co_await sleep_for(100ms);
    auto extra = co_await raw_connect(ex, ep);
    EXPECT_TRUE(co_await closed_by_server(extra));
    // The stalled ones run into the set-up deadline; then a real peer gets in.
    for (auto& s : talking) EXPECT_TRUE(co_await closed_by_server(s));
    client.swarm->address_book().add(server.peer, addr);
    auto op = client.swarm->connect(server.peer);
    EXPECT_TRUE((co_await std::move(op)).has_value());
    server.stop();
    client.stop();
  });
}

// Sockets that send a few bytes and stall hold their slots only for the grace: then a real peer
// gets in at once, long before the set-up deadline, and the oldest staller made room.
TEST(ConnectionLimits, HandshakesStalledAfterTheirFirstBytesGiveWayAfterTheGrace) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions limited;
    limited.swarm.max_pending_incoming = 2;
    limited.swarm.setup_timeout = 60s;
    limited.swarm.inbound_first_byte_timeout = 60s;
    limited.swarm.inbound_handshake_grace = 300ms;
    TestNode server(ex, limited), client(ex);
    auto addr = server.listen();
    auto ep = *LoopbackTcpTransport::endpoint(addr);
    std::vector<tcp::socket> talking;
    for (int i = 0; i < 2; ++i) talking.push_back(co_await raw_connect(ex, ep, "\x13/multistream"));
    co_await sleep_for(400ms);
    client.swarm->address_book().add(server.peer, addr);
    auto op = client.swarm->connect(server.peer);
    EXPECT_TRUE((co_await std::move(op)).has_value());
    EXPECT_TRUE(co_await closed_by_server(talking.front()));
    server.stop();
    client.stop();
  });
}

TEST(ConnectionLimits, ASilentSocketIsClosedAtTheFirstByteDeadline) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    opts.swarm.setup_timeout = 60s;  // only the first-byte deadline can close it within the wait
    opts.swarm.inbound_first_byte_timeout = 300ms;
    TestNode server(ex, opts);
    auto addr = server.listen();
    auto silent = co_await raw_connect(ex, *LoopbackTcpTransport::endpoint(addr));
    EXPECT_TRUE(co_await closed_by_server(silent));
    server.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
