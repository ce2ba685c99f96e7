// DCUtR between two hosts on loopback, with a stand-in relay (connections marked /p2p-circuit)
// and the real Noise + yamux stack, so that a mismatch of upgrade roles would fail.
#include "stand_in_relay.hpp"
#include "support/multiaddr_text.hpp"

#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/dcutr/message.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using dcutr::Dcutr;
using swarm::ConnectionClosed;
using swarm::ConnectionEstablished;

using vellumark::test::ma;

// A loopback address nothing listens on.
Multiaddr dead_address(asio::any_io_executor ex) {
  tcp::acceptor a(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return ma("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

struct Peer {
  TestNode node;
  Multiaddr direct;
  Multiaddr circuit;
  EventQueue<dcutr::Event> events;
  std::shared_ptr<Dcutr> dcutr;

  Peer(asio::any_io_executor ex, swarm::SwarmConfig swarm_config = {})
      : node(ex, options(ex, swarm_config)), events(ex, 16) {
    direct = node.listen();
    circuit = node.swarm->listen(ma("/ip4/127.0.0.1/tcp/0/p2p-circuit")).value();
  }
  static NodeOptions options(asio::any_io_executor ex, swarm::SwarmConfig swarm_config) {
    NodeOptions o;
    o.noise = true;
    o.swarm = swarm_config;
    o.transport = std::make_shared<StandInRelayTransport>(ex);
    return o;
  }
  static dcutr::Config config() {
    dcutr::Config c;
    c.addresses.allow_loopback = true;
    c.direct_wait = 2s;
    c.close_relayed_after = 0ms;
    return c;
  }
  void start(dcutr::Config c) { dcutr = Dcutr::create(node.swarm, std::move(c), sink_into<dcutr::Event>(events)); }
  template <class T>
  asio::awaitable<T> event() {
    auto e = co_await events.receive();
    CO_ASSERT(e.has_value());
    CO_ASSERT(std::holds_alternative<T>(*e));
    co_return std::get<T>(std::move(*e));
  }
  // Connects to `listener` through the stand-in relay; returns the listener's view of it.
  asio::awaitable<swarm::ConnectionInfo> relay_to(Peer& listener) {
    CO_ASSERT(node.swarm->dial(listener.node.p2p_addr(listener.circuit)));
    auto op = listener.node.swarm_event<ConnectionEstablished>([&](auto& e) { return e.peer == node.peer; });
    auto est = co_await std::move(op);
    auto info = listener.node.swarm->connection(est.connection);
    CO_ASSERT(info.has_value());
    CO_ASSERT(dcutr::is_relayed(info->remote_addr));
    co_return *info;
  }
  void stop() { node.stop(); }
};

// A's direct address is dead, so B's dial (upgrading as the listener) is refused and A's dial
// lands on B's listener. Both report success, the relayed connection closes, the direct one
// stays.
TEST(DcutrLoopback, UpgradesToADirectConnection) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto ca = Peer::config();
    auto dead = dead_address(ex);
    ca.local_addresses = [dead] { return std::vector<Multiaddr>{dead}; };
    a.start(ca);
    b.start(Peer::config());  // offers its listen addresses: the direct one (the circuit is left out)

    auto op1 = a.relay_to(b);
    auto relayed = co_await std::move(op1);
    auto op2 = b.event<dcutr::Succeeded>();
    auto won_b = co_await std::move(op2);
    EXPECT_EQ(won_b.peer, a.node.peer);
    EXPECT_TRUE(won_b.initiator);
    EXPECT_EQ(won_b.attempts, 1u);
    EXPECT_EQ(won_b.relayed_connection, relayed.id);
    EXPECT_FALSE(dcutr::is_relayed(won_b.address));
    auto op3 = a.event<dcutr::Succeeded>();
    auto won_a = co_await std::move(op3);
    EXPECT_EQ(won_a.peer, b.node.peer);
    EXPECT_FALSE(won_a.initiator);
    EXPECT_EQ(won_a.address, b.direct);
    auto direct_a = a.node.swarm->connection(won_a.direct_connection);
    CO_ASSERT(direct_a.has_value());
    EXPECT_EQ(direct_a->role, Role::Dialer);

    auto op4 = b.node.swarm_event<ConnectionClosed>([&](auto& e) { return e.connection == relayed.id; });
    co_await std::move(op4);
    auto left = b.node.swarm->connections(a.node.peer);
    CO_ASSERT(left.size() == 1u);
    EXPECT_FALSE(dcutr::is_relayed(left[0].remote_addr));
    EXPECT_EQ(left[0].role, Role::Listener);
    // The direct connection carries streams.
    auto op5 = b.node.swarm->open_stream(left[0].id, protocol_list(ping::kProtocol), false);
    auto s = co_await std::move(op5);
    EXPECT_TRUE(s.has_value());
    a.stop();
    b.stop();
  });
}

// While the relayed connection is kept beside the direct one, requests from either side take the
// direct one: a relayed connection is limited, and a peer may close it once the punch succeeded.
TEST(DcutrLoopback, StreamsTakeTheDirectConnectionOnceThereIsOne) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto config = Peer::config();
    config.close_relayed_after = std::nullopt;
    a.start(config);
    b.start(config);
    auto op1 = a.relay_to(b);
    co_await std::move(op1);
    auto op2 = b.event<dcutr::Succeeded>();
    co_await std::move(op2);
    auto op3 = a.event<dcutr::Succeeded>();
    co_await std::move(op3);
    CO_ASSERT(a.node.swarm->connections(b.node.peer).size() == 2u);
    CO_ASSERT(b.node.swarm->connections(a.node.peer).size() == 2u);

    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      from->node.job->send_request(to->node.peer, {1});
      auto op4 = to->node.job_event<request_response::Request>();
      auto req = co_await std::move(op4);
      auto on = to->node.swarm->connection(req.connection);
      CO_ASSERT(on.has_value());
      EXPECT_FALSE(dcutr::is_relayed(on->remote_addr)) << on->remote_addr.to_string();
      EXPECT_TRUE(to->node.job->respond(std::move(req.channel), {2}).has_value());
      auto op5 = from->node.job_event<request_response::Response>();
      co_await std::move(op5);
    }
    a.stop();
    b.stop();
  });
}

// Nothing can be dialed: the initiator tries three times and reports once, with every
// attempt's error; the responder reports each exchange it served. The relayed connection stays.
TEST(DcutrLoopback, GivesUpAfterThreeAttempts) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto dead = dead_address(ex);
    auto c = Peer::config();
    c.direct_wait = 100ms;
    c.local_addresses = [dead] { return std::vector<Multiaddr>{dead}; };
    a.start(c);
    b.start(c);
    auto op1 = a.relay_to(b);
    auto relayed = co_await std::move(op1);
    auto op2 = b.event<dcutr::Failed>();
    auto lost = co_await std::move(op2);
    EXPECT_EQ(lost.peer, a.node.peer);
    EXPECT_TRUE(lost.initiator);
    EXPECT_EQ(lost.attempts, 3u);
    EXPECT_EQ(lost.relayed_connection, relayed.id);
    EXPECT_NE(lost.error.find("attempt 3: direct dial"), std::string::npos) << lost.error;
    for (int i = 0; i < 3; ++i) {
      auto op = a.event<dcutr::Failed>();
      auto f = co_await std::move(op);
      EXPECT_FALSE(f.initiator);
      EXPECT_NE(f.error.find("direct dial"), std::string::npos) << f.error;
    }
    auto conns = b.node.swarm->connections(a.node.peer);
    CO_ASSERT(conns.size() == 1u);
    EXPECT_EQ(conns[0].id, relayed.id);
    a.stop();
    b.stop();
  });
}

// A peer without DCUtR: one attempt, no retries.
TEST(DcutrLoopback, PeerWithoutTheProtocolIsNotRetried) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    b.start(Peer::config());
    auto op1 = a.relay_to(b);
    co_await std::move(op1);
    auto op2 = b.event<dcutr::Failed>();
    auto lost = co_await std::move(op2);
    EXPECT_EQ(lost.attempts, 1u);
    EXPECT_NE(lost.error.find("supports none of /libp2p/dcutr"), std::string::npos) << lost.error;
    a.stop();
    b.stop();
  });
}

struct Misbehaviour {
  std::string name;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::uint8_t> raw;  // written as is, after the messages
  std::string error;
};

// Built outside the coroutine: braced tables inside one trip GCC 12.
std::vector<Misbehaviour> misbehaviour_cases(const Multiaddr& initiator_addr) {
  return {
      {"silent", {}, {}, "read CONNECT: timed out"},
      {"sync first", {dcutr::encode_sync()}, {}, "expected CONNECT, got SYNC"},
      {"oversized", {}, {0x88, 0x27}, "exceeds the limit of 4096"},
      {"no sync", {dcutr::encode_connect({initiator_addr})}, {}, "read SYNC: timed out"},
  };
}

// The responder bounds every read and refuses what is malformed; a DCUtR stream on a direct
// connection is closed without an exchange.
TEST(DcutrLoopback, ResponderRefusesMisbehavingInitiators) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a(ex), b(ex);
    auto c = Peer::config();
    c.exchange_timeout = 300ms;
    a.start(c);  // B runs no DCUtR of its own and plays the initiator by hand
    auto op1 = a.relay_to(b);
    auto relayed = co_await std::move(op1);

    auto cases = misbehaviour_cases(b.direct);
    for (auto& k : cases) {
      auto op = b.node.swarm->open_stream(relayed.id, protocol_list(dcutr::kProtocol));
      auto s = co_await std::move(op);
      CO_ASSERT(s.has_value());
      for (auto& m : k.messages) {
        auto w = co_await write_length_prefixed(*s->stream, m);
        CO_ASSERT(w.has_value());
      }
      if (!k.raw.empty()) co_await s->stream->write(asio::buffer(k.raw));
      auto op2 = a.event<dcutr::Failed>();
      auto f = co_await std::move(op2);
      EXPECT_NE(f.error.find(k.error), std::string::npos) << k.name << ": " << f.error;
      EXPECT_EQ(f.peer, b.node.peer) << k.name;
    }

    // Over a direct connection the stream is closed at once.
    CO_ASSERT(b.node.swarm->dial(a.node.p2p_addr(a.direct)));
    auto op3 = b.node.swarm_event<ConnectionEstablished>(
        [&](auto& e) { return e.peer == a.node.peer && !dcutr::is_relayed(e.address); });
    auto direct = co_await std::move(op3);
    auto op4 = b.node.swarm->open_stream(direct.connection, protocol_list(dcutr::kProtocol));
    auto s = co_await std::move(op4);
    CO_ASSERT(s.has_value());
    std::vector<Multiaddr> offered(1, b.direct);
    auto connect = dcutr::encode_connect(offered);
    auto w = co_await write_length_prefixed(*s->stream, connect);
    (void)w;
    auto op5 = read_length_prefixed(*s->stream, dcutr::kMaxMessageSize);
    auto answer = co_await std::move(op5);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(a.events.size(), 0u);
    a.stop();
    b.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
