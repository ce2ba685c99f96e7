// DCUtR over a real circuit relay v2 connection (our relay client and transport) on loopback.
// The relay is a minimal hop server on our own swarm: it grants reservations and splices a
// CONNECT into a stop stream to the destination.
#include "../swarm/test_host.hpp"

#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/message.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/swarm/spawn.hpp"
#include "libp2p/transport/transport_set.hpp"

#include <gtest/gtest.h>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using relay::HopMessage;
using relay::HopType;
using relay::Status;
using relay::StopMessage;
using relay::StopType;

asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await from->read_some(asio::buffer(buf));
    if (r.ec) break;
    auto w = co_await to->write(asio::buffer(buf.data(), r.bytes));
    if (w.ec) break;
  }
  from->close();
  to->close();
}

asio::awaitable<void> send(ByteStream& s, const std::vector<std::uint8_t>& m) {
  auto op = write_length_prefixed(s, m);
  (void)co_await std::move(op);
}

struct MiniRelay {
  TestNode node;
  Multiaddr addr;

  static NodeOptions options() {
    NodeOptions o;
    o.with_ping = false;
    o.noise = true;
    return o;
  }
  explicit MiniRelay(asio::any_io_executor ex) : node(ex, options()), addr(node.listen()) {
    node.swarm->set_handler(std::string(relay::kHopProtocol),
                            [this](swarm::NegotiatedStream s) { return on_hop(std::move(s)); });
  }
  Multiaddr listen_addr() const {
    return Multiaddr::parse(addr.to_string() + "/p2p/" + node.peer.to_string() + "/p2p-circuit").value();
  }

  asio::awaitable<void> on_hop(swarm::NegotiatedStream s) {
    std::shared_ptr<ByteStream> hop = std::move(s.stream);
    auto req = co_await read_length_prefixed(*hop, relay::kMaxMessageSize);
    if (!req) co_return;
    auto m = protobuf::decode<HopMessage>(*req);
    if (!m) co_return;
    HopMessage reply;
    reply.type = HopType::Status;
    reply.status = Status::Ok;
    if (m->type.value_or(HopType::Reserve) == HopType::Reserve) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      relay::ReservationMessage r;
      r.expire = static_cast<std::uint64_t>(now.count()) + 3600;
      r.addrs.push_back(Multiaddr::parse(addr.to_string() + "/p2p/" + node.peer.to_string()).value().to_bytes());
      reply.reservation = r;
      co_await send(*hop, protobuf::encode(reply));
      // Closing at once would reset the stream under the answer.
      (void)co_await read_until_eof(*hop);
      co_return;
    }
    if (m->type != HopType::Connect || !m->peer || !m->peer->id) co_return;
    auto dest = PeerId::from_bytes(*m->peer->id);
    if (!dest) co_return;
    auto op = node.swarm->open_stream(*dest, protocol_list(relay::kStopProtocol));
    auto st = co_await std::move(op);
    if (!st) co_return;
    std::shared_ptr<ByteStream> stop = std::move(st->stream);
    StopMessage connect;
    connect.type = StopType::Connect;
    connect.peer = relay::PeerMessage{s.connection.peer.to_bytes(), {}};
    co_await send(*stop, protobuf::encode(connect));
    auto answer = co_await read_length_prefixed(*stop, relay::kMaxMessageSize);
    if (!answer) co_return;
    co_await send(*hop, protobuf::encode(reply));
    spawn_detached(node.swarm->get_executor(), pump(hop, stop), "pump");
    spawn_detached(node.swarm->get_executor(), pump(stop, hop), "pump");
  }
  void stop() { node.stop(); }
};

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
