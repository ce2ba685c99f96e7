// A peer that sends garbage at each layer is disconnected (or its stream dropped) and the host
// goes on serving others: transport, security negotiation, security handshake, yamux, stream
// negotiation, identify, job frames; plus a batch of random byte strings at the first layer.
#include "test_host.hpp"

#include "libp2p/multistream/select.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<ByteStreamPtr> raw_connect(const Multiaddr& addr) {
  auto ex = co_await asio::this_coro::executor;
  LoopbackTcpTransport t(ex);
  auto c = co_await t.dial(addr);
  if (!c) throw std::runtime_error(c.error().chain());
  co_return std::move(c->stream);
}

asio::awaitable<void> send(ByteStream& s, std::vector<std::uint8_t> bytes) {
  auto w = co_await s.write(asio::buffer(bytes));
  (void)w;
}

// The host still does its job for a well-behaved peer.
asio::awaitable<void> expect_healthy(TestNode& host, const Multiaddr& addr, asio::any_io_executor ex) {
  TestNode good(ex);
  good.swarm->address_book().add(host.peer, addr);
  good.job->send_request(host.peer, {42});
  auto req = co_await host.job_event<request_response::Request>();
  EXPECT_EQ(req.peer, good.peer);
  EXPECT_TRUE(host.job->respond(std::move(req.channel), {43}));
  auto resp = co_await good.job_event<request_response::Response>();
  EXPECT_EQ(resp.response, (request_response::Bytes{43}));
  good.stop();
}

// Negotiates the plaintext test security and yamux by hand; returns the session.
asio::awaitable<std::shared_ptr<yamux::Session>> yamux_to(const Multiaddr& addr, Ed25519KeyPair key) {
  auto s = co_await raw_connect(addr);
  auto n = co_await multistream::select_dialer(std::move(s), protocol_list("/plaintext-test/1.0.0"));
  if (!n) throw std::runtime_error(n.error().chain());
  auto sec = co_await plaintext_security(key)(std::move(n->stream), swarm::Role::Dialer, std::nullopt);
  if (!sec) throw std::runtime_error(sec.error().chain());
  auto m = co_await multistream::select_dialer(std::move(sec->stream), protocol_list("/yamux/1.0.0"));
  if (!m) throw std::runtime_error(m.error().chain());
  yamux::SessionOptions opts;
  opts.keepalive_interval = std::chrono::steady_clock::duration::zero();
  co_return yamux::Session::start(std::move(m->stream), yamux::Mode::Client, opts);
}

TEST(GarbagePeer, EarlyLayersGiveIncomingConnectionErrors) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    struct Case {
      const char* name;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> huge_key = {0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r', 'e', 'a', 'm', '/',
                                          '1', '.', '0', '.', '0', '\n'};
    std::string proto = "/plaintext-test/1.0.0\n";
    huge_key.push_back(static_cast<std::uint8_t>(proto.size()));
    huge_key.insert(huge_key.end(), proto.begin(), proto.end());
    for (std::uint8_t b : {0xff, 0xff, 0xff, 0x0f}) huge_key.push_back(b);  // a key "length" far too big
    std::vector<Case> cases = {
        {"not multistream", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
        {"oversized multistream line", {0xff, 0xff, 0x03}},
        {"garbage security handshake", huge_key},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = co_await raw_connect(addr);
      co_await send(*s, c.bytes);
      co_await s->close_write();
      auto err = co_await host.swarm_event<swarm::IncomingConnectionError>();
      EXPECT_FALSE(err.error.empty());
    }
    EXPECT_EQ(host.swarm->connection_count(), 0u);
    co_await expect_healthy(host, addr, ex);
    host.stop();
  });
}

TEST(GarbagePeer, RandomBytesAtTheFirstLayer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    for (int i = 0; i < 40; ++i) {
      std::vector<std::uint8_t> junk(1 + randombytes_uniform(600));
      randombytes_buf(junk.data(), junk.size());
      if (i % 2 == 0) {  // half of them start like a real dialer
        std::vector<std::uint8_t> head = {0x13, '/', 'm', 'u', 'l', 't', 'i', 's', 't', 'r', 'e', 'a', 'm', '/',
                                          '1', '.', '0', '.', '0', '\n'};
        junk.insert(junk.begin(), head.begin(), head.end());
      }
      auto s = co_await raw_connect(addr);
      co_await send(*s, junk);
      s->close();
      co_await host.swarm_event<swarm::IncomingConnectionError>();
    }
    co_await expect_healthy(host, addr, ex);
    host.stop();
  });
}

TEST(GarbagePeer, GarbageYamuxFramesCloseTheConnection) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode host(ex);
    auto addr = host.listen();
    auto key = Ed25519KeyPair::generate().value();
    auto s = co_await raw_connect(addr);
    auto n = co_await multistream::select_dialer(std::move(s), protocol_list("/plaintext-test/1.0.0"));
    auto sec = co_await plaintext_security(key)(std::move(n->stream), swarm::Role::Dialer, std::nullopt);
    auto m = co_await multistream::select_dialer(std::move(sec->stream), protocol_list("/yamux/1.0.0"));
    ASSERT_TRUE(m);
    // A yamux header with version 7 and an unknown type.
    co_await send(*m->stream, {7, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    auto est = co_await host.swarm_event<swarm::ConnectionEstablished>();
    auto closed = co_await host.swarm_event<swarm::ConnectionClosed>();
    EXPECT_EQ(closed.connection, est.connection);
    EXPECT_EQ(host.swarm->connection_count(), 0u);
    co_await expect_healthy(host, addr, ex);
    host.stop();
  });
}

TEST(GarbagePeer, BadStreamsAreDroppedAndTheConnectionLives) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    opts.with_ping = false;
    TestNode host(ex, opts);
    auto addr = host.listen();
    auto key = Ed25519KeyPair::generate().value();
    auto session = co_await yamux_to(addr, key);
    auto est = co_await host.swarm_event<swarm::ConnectionEstablished>();

    // Garbage instead of a stream negotiation.
    {
      auto st = co_await session->open_stream();
      ASSERT_TRUE(st);
      co_await send(**st, {0x05, 'x', 'y', 'z', 'w', 'v', 0x00});
      std::uint8_t buf[64];
      auto r = co_await (*st)->read_some(asio::buffer(buf));  // the host drops the stream
      while (!r.ec) r = co_await (*st)->read_some(asio::buffer(buf));
    }
    // A job frame announcing 4 GiB.
    {
      auto st = co_await session->open_stream();
      auto n = co_await multistream::select_dialer(std::move(*st), protocol_list(kJobProtocol));
      ASSERT_TRUE(n);
      co_await send(*n->stream, {0xff, 0xff, 0xff, 0xff, 1, 2, 3});
      auto in = co_await host.job_event<request_response::InboundFailure>();
      EXPECT_EQ(in.kind, request_response::InboundFailureKind::Io);
    }
    // Host asks us to identify (on connection): we answer with garbage.
    auto inbound = co_await session->accept_stream();
    ASSERT_TRUE(inbound);
    auto n = co_await multistream::select_listener(std::move(*inbound), protocol_list(identify::kProtocol));
    ASSERT_TRUE(n);
    co_await send(*n->stream, {0x04, 0xff, 0xff, 0xff, 0xff});
    co_await n->stream->close_write();
    auto err = co_await host.identify_event<identify::Error>();
    EXPECT_FALSE(err.error.empty());

    EXPECT_TRUE(host.swarm->connection(est.connection).has_value());
    session->close();
    co_await expect_healthy(host, addr, ex);
    host.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
