// Inbound stream limits and the protected share of the window budget: a peer cannot hold more
// streams than its limits allow, a freed stream gives its slot back, and however many peers hold
// idle streams, a protected peer still opens streams and exchanges data.
#include "test_host.hpp"

#include "libp2p/yamux/window_budget.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEcho = "/test/echo/1.0.0";

// Echoes until the peer closes: a stream that is held stays open on the server.
void serve_echo(TestNode& node) {
  node.swarm->set_handler(std::string(kEcho), [](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto r = co_await s.stream->read_some(asio::buffer(buf));
      if (r.ec || r.bytes == 0) break;
      auto w = co_await s.stream->write(asio::buffer(buf.data(), r.bytes));
      if (w.ec) break;
    }
  });
}

// True when `size` bytes written on the stream come back unchanged (ping and echo both echo).
asio::awaitable<bool> echoes(ByteStream& stream, std::size_t size = ping::kPingSize) {
  std::vector<std::uint8_t> out(size), in(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  auto w = co_await stream.write(asio::buffer(out));
  if (w.ec) co_return false;
  auto r = co_await read_exact(stream, in);
  co_return r.has_value() && in == out;
}

// Opens `count` streams of `protocol` and keeps those that echo.
asio::awaitable<std::vector<ByteStreamPtr>> hold_streams(TestNode& client, const PeerId& server,
                                                         std::string protocol, std::size_t count) {
  std::vector<ByteStreamPtr> held;
  for (std::size_t i = 0; i < count; ++i) {
    auto op = client.swarm->open_stream(server, protocol_list(protocol));
    auto s = co_await std::move(op);
    if (!s) continue;
    if (co_await echoes(*s->stream)) held.push_back(std::move(s->stream));
  }
  co_return held;
}

struct PerPeerCase {
  const char* name;
  std::string protocol;
  std::size_t per_peer_total;     // SwarmConfig::max_inbound_streams_per_peer
  std::size_t per_protocol;       // limit_inbound_streams for the echo protocol (0: none)
  std::size_t expected_usable;
};

class InboundStreamLimits : public ::testing::TestWithParam<PerPeerCase> {};

TEST_P(InboundStreamLimits, TheNewestBeyondTheLimitIsResetAndAFreedSlotReturns) {
  const PerPeerCase c = GetParam();
  run_test([c](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions server_opts;
    server_opts.swarm.max_inbound_streams_per_peer = c.per_peer_total;
    NodeOptions client_opts;
    client_opts.with_ping = false;  // only the test's own streams count against the server's limits
    TestNode server(ex, server_opts), client(ex, client_opts), other(ex, client_opts), master(ex, client_opts);
    serve_echo(server);
    if (c.per_protocol) server.swarm->limit_inbound_streams(std::string(kEcho), c.per_protocol);
    auto addr = server.listen();
    server.swarm->protect_peer(master.peer);
    for (auto* n : {&client, &other, &master}) n->swarm->address_book().add(server.peer, addr);

    auto op1 = hold_streams(client, server.peer, c.protocol, c.expected_usable + 2);
    auto held = co_await std::move(op1);
    EXPECT_EQ(held.size(), c.expected_usable);
    // The limit is per peer: another peer gets its own.
    auto op2 = hold_streams(other, server.peer, c.protocol, c.expected_usable);
    auto other_held = co_await std::move(op2);
    EXPECT_EQ(other_held.size(), c.expected_usable);
    // A protected peer is not held to it.
    auto op3 = hold_streams(master, server.peer, c.protocol, c.expected_usable + 2);
    auto master_held = co_await std::move(op3);
    EXPECT_EQ(master_held.size(), c.expected_usable + 2);
    // Closing one frees its slot once the server has seen the close.
    CO_ASSERT(!held.empty());
    held.front()->close();
    held.erase(held.begin());
    co_await sleep_for(200ms);
    auto op4 = hold_streams(client, server.peer, c.protocol, 1);
    EXPECT_EQ((co_await std::move(op4)).size(), 1u);
    for (auto* n : {&server, &client, &other, &master}) n->stop();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InboundStreamLimits,
    ::testing::Values(PerPeerCase{"PingPerProtocol", std::string(ping::kProtocol), 64, 0, 2},
                      PerPeerCase{"EchoPerPeerTotal", std::string(kEcho), 4, 0, 4},
                      PerPeerCase{"EchoPerProtocol", std::string(kEcho), 64, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InboundStreamLimits, AnIdlePingStreamIsClosed) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions server_opts;
    server_opts.ping.inbound_idle_timeout = 300ms;
    NodeOptions client_opts;
    client_opts.with_ping = false;
    TestNode server(ex, server_opts), client(ex, client_opts);
    auto addr = server.listen();
    client.swarm->address_book().add(server.peer, addr);
    auto op = hold_streams(client, server.peer, std::string(ping::kProtocol), 1);
    auto held = co_await std::move(op);
    CO_ASSERT(held.size() == 1u);
    // Silent past the idle timeout: the server ends the stream, and the ping slot is free again.
    std::array<std::uint8_t, 1> byte;
    auto r = co_await read_exact(*held.front(), byte);
    EXPECT_FALSE(r.has_value());
    auto op2 = hold_streams(client, server.peer, std::string(ping::kProtocol), 2);
    EXPECT_EQ((co_await std::move(op2)).size(), 2u);
    server.stop();
    client.stop();
  });
}

// The real stack (Noise, yamux) with a small window budget: strangers holding idle streams spend
// all of it they may, and the protected peer still gets streams and moves data through them.
TEST(WindowBudgetShare, StrangersHoldingIdleStreamsLeaveTheProtectedShare) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr std::uint64_t kWindow = yamux::kDefaultWindow;
    NodeOptions server_opts;
    server_opts.noise = true;
    // Room for 16 initial stream windows, 4 of them kept for protected peers.
    server_opts.yamux.config.budget = std::make_shared<yamux::WindowBudget>(16 * kWindow, 4 * kWindow);
    NodeOptions peer_opts;
    peer_opts.noise = true;
    peer_opts.with_ping = false;
    TestNode server(ex, server_opts), master(ex, peer_opts), fresh(ex, peer_opts);
    std::vector<std::unique_ptr<TestNode>> strangers;
    for (int i = 0; i < 4; ++i) strangers.push_back(std::make_unique<TestNode>(ex, peer_opts));
    serve_echo(server);
    auto addr = server.listen();
    server.swarm->protect_peer(master.peer);
    auto budget = server_opts.yamux.config.budget;

    std::vector<ByteStreamPtr> held;
    for (auto& s : strangers) {
      s->swarm->address_book().add(server.peer, addr);
      auto op = hold_streams(*s, server.peer, std::string(kEcho), 6);
      for (auto& h : co_await std::move(op)) held.push_back(std::move(h));
    }
    // The strangers hold what unprotected peers may take; a further stranger gets nothing.
    EXPECT_LE(budget->in_use(), budget->limit() - budget->reserved());
    EXPECT_GE(held.size(), 8u);
    fresh.swarm->address_book().add(server.peer, addr);
    auto op1 = hold_streams(fresh, server.peer, std::string(kEcho), 1);
    EXPECT_TRUE((co_await std::move(op1)).empty());

    // The protected peer opens streams and moves data through them.
    master.swarm->address_book().add(server.peer, addr);
    std::vector<ByteStreamPtr> mine;
    for (int i = 0; i < 3; ++i) {
      auto op = master.swarm->open_stream(server.peer, protocol_list(kEcho));
      auto s = co_await std::move(op);
      if (!s) ADD_FAILURE() << s.error().chain();
      CO_ASSERT(s.has_value());
      EXPECT_TRUE(co_await echoes(*s->stream, 64 * 1024));
      mine.push_back(std::move(s->stream));
    }
    for (auto& s : strangers) s->stop();
    for (auto* n : {&server, &master, &fresh}) n->stop();
  });
}

}  // namespace
}  // namespace vellumark::test
