// A minimal circuit relay v2 server on our own swarm for DCUtR tests: it grants every
// reservation and splices a CONNECT into a stop stream to the destination.
#pragma once

#include "../swarm/test_host.hpp"

#include "libp2p/relay/message.hpp"
#include "libp2p/core/spawn.hpp"

namespace vellumark::test {

using relay::HopMessage;
using relay::HopType;
using relay::Status;
using relay::StopMessage;
using relay::StopType;

// Relays byte streams between two peers of a test swarm. The MiniRelay constructor starts
// listening and registers on_hop, which reads one request per incoming stream: a reservation is
// answered with an expiry and the relay's address, a connect opens a second stream to the
// destination. Once that side has answered, the dialer gets its Ok and two detached pump
// coroutines, one per direction, copy until a read or write fails, then close both streams.
inline asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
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

// m is held by reference while the write is suspended; callers can pass a temporary only because
// they co_await in the same expression.
inline asio::awaitable<void> send(ByteStream& s, const std::vector<std::uint8_t>& m) {
  auto op = write_length_prefixed(s, m);
  (void)co_await std::move(op);
}

struct MiniRelay {
  // Declared before addr, whose initializer already calls node.swarm->listen.
  TestNode node;
  Multiaddr addr;

  static NodeOptions options() {
    NodeOptions o;
    o.with_ping = false;
    o.noise = true;
    return o;
  }
  explicit MiniRelay(asio::any_io_executor ex, std::string_view listen = "/ip4/127.0.0.1/tcp/0")
      : node(ex, options()), addr(node.swarm->listen(Multiaddr::parse(listen).value()).value()) {
    // The handler captures this, so the relay must stay at one address while the swarm can still
    // call it.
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
    // A request without a type counts as a reservation.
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
    // The source is the peer at the other end of the hop connection, not anything the request
    // says.
    connect.peer = relay::PeerMessage{s.connection.peer.to_bytes(), {}};
    co_await send(*stop, protobuf::encode(connect));
    auto answer = co_await read_length_prefixed(*stop, relay::kMaxMessageSize);
    if (!answer) co_return;
    // Ok goes out only after the destination's answer was read, and before pump can write to hop,
    // so the dialer gets the status first and relayed bytes after it.
    co_await send(*hop, protobuf::encode(reply));
    spawn_detached(node.swarm->get_executor(), pump(hop, stop), "pump");
    spawn_detached(node.swarm->get_executor(), pump(stop, hop), "pump");
  }
  void stop() { node.stop(); }
};

}  // namespace vellumark::test
