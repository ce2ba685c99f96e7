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

TEST(ConnectionLimits, SilentHandshakesAreBoundedAndTheirSlotsReturn) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions limited;
    limited.swarm.max_pending_incoming = 2;
    limited.swarm.setup_timeout = 1s;
    TestNode server(ex, limited), client(ex);
    auto addr = server.listen();
    auto ep = *LoopbackTcpTransport::endpoint(addr);
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 2; ++i) {
      silent.emplace_back(ex);
      auto [ec] = co_await silent.back().async_connect(ep, asio::as_tuple(asio::use_awaitable));
      CO_ASSERT(!ec);
    }
    co_await sleep_for(100ms);
    // Both slots are taken: the next connection is closed before any handshake.
    tcp::socket extra(ex);
    auto [ec1] = co_await extra.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    CO_ASSERT(!ec1);
    char byte;
    auto [ec2, n] = co_await extra.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec2 == asio::error::eof || ec2 == asio::error::connection_reset) << ec2.message();
    // The silent ones time out; then a real peer gets in.
    co_await sleep_for(1500ms);
    client.swarm->address_book().add(server.peer, addr);
    auto op = client.swarm->connect(server.peer);
    EXPECT_TRUE((co_await std::move(op)).has_value());
    server.stop();
    client.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
