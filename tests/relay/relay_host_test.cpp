// The relay client on our host against a scripted relay (our swarm with a hop handler) on
// loopback: reservations with renewal and loss, relayed connections carrying request-response
// traffic, limits that end a relayed connection, and relays that refuse, lie, stall or reset.
#include "../swarm/test_host.hpp"

#include "common/varint.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/message.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/transport/transport_set.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using relay::HopMessage;
using relay::HopType;
using relay::Status;
using relay::StopMessage;
using relay::StopType;
using swarm::ConnectionClosed;
using swarm::ConnectionEstablished;
using swarm::OutgoingConnectionError;

// VELLUMARK_LOG=libp2p=debug shows the stack's log while debugging a test.
const bool kLogging = [] {
  // Runs during static initialisation, before main starts the tests. Without the variable no log
  // settings are installed here.
  if (const char* rules = std::getenv("VELLUMARK_LOG")) log::install(log::Settings{log::Filter::parse(rules), false, {}});
  return true;
}();

// Short limits so that failures show quickly: a silent relay is given up after half a second, and
// a failed reservation is tried again within 100 to 200 ms.
relay::Config fast_relay_config() {
  relay::Config c;
  c.reserve_timeout = 500ms;
  c.connect_timeout = 500ms;
  c.stop_timeout = 500ms;
  c.schedule.min_renewal_delay = 100ms;
  c.schedule.retry_initial = 100ms;
  c.schedule.retry_max = 200ms;
  return c;
}

// Our host with the relay transport and client; relay events in a queue of their own.
struct RelayedNode {
  // Members are initialised in this order, and it matters: the node's options take the transport,
  // and the client needs the transport, the node's swarm and the event queue.
  std::shared_ptr<relay::RelayTransport> transport = relay::RelayTransport::create();
  TestNode node;
  EventQueue<relay::Event> relay_events;
  std::shared_ptr<relay::Client> client;

  static NodeOptions options(asio::any_io_executor ex, std::shared_ptr<relay::RelayTransport> rt) {
    NodeOptions o;
    o.with_ping = false;
    // Longer than the 500 ms relay timeouts, so a relay that never answers a CONNECT is reported
    // as a circuit request timeout and not as a set-up timeout.
    o.swarm.setup_timeout = 2s;
    o.job.request_timeout = 5s;
    // Both transports sit in one set, so the swarm can use loopback TCP to reach the relay and the
    // relay transport for circuit addresses.
    o.transport = std::make_shared<transport::TransportSet>(
        std::vector<transport::TransportPtr>{std::make_shared<LoopbackTcpTransport>(ex), std::move(rt)});
    return o;
  }

  explicit RelayedNode(asio::any_io_executor ex, relay::Config cfg = fast_relay_config())
      : node(ex, options(ex, transport)),
        relay_events(ex, 64),
        client(relay::Client::create(node.swarm, transport, cfg, sink_into<relay::Event>(relay_events))) {}

  // Waits for the next event of type T that satisfies the predicate and discards what comes before
  // it. Await events in the order they occur: one skipped here is gone for later calls. There is
  // no timeout of its own.
  template <class T>
  asio::awaitable<T> relay_event(std::function<bool(const T&)> pred = nullptr) {
    for (;;) {
      auto e = co_await relay_events.receive();
      if (!e) throw std::runtime_error("relay event queue closed");
      if (auto* t = std::get_if<T>(&*e); t && (!pred || pred(*t))) co_return std::move(*t);
    }
  }

  void stop() {
    // The client goes first, while the swarm it works on is still running, and the queue it
    // reports into is closed last.
    client->shutdown();
    node.stop();
    relay_events.close();
  }
};

// How the relay treats a RESERVE. Stall, Garbage and Huge keep the stream open and count its end
// in peer_closed, which lets a test see that the client let go of it.
enum class ReserveMode { Normal, Refuse, Stall, Garbage, Huge, Reset, NoExpiry };
// How the relay treats a CONNECT: Stall never answers, and OkThenSilence completes the handshake
// on both sides but forwards no bytes.
enum class ConnectMode { Normal, Stall, OkThenSilence };

// A failed write is ignored: the client may already have closed the stream, and the tests judge
// what the client reports.
asio::awaitable<void> write_message(ByteStream& s, const std::vector<std::uint8_t>& m) {
  auto op = write_length_prefixed(s, m);
  (void)co_await std::move(op);
}

// Reads until the other side closes or resets; counts that it happened.
asio::awaitable<void> hold_until_closed(std::shared_ptr<ByteStream> s, std::shared_ptr<int> closed_count) {
  // What arrives is thrown away. The counter is shared, so a coroutine that outlives the scripted
  // relay still has somewhere to count.
  std::uint8_t buf[256];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.ec) break;
  }
  ++*closed_count;
}

// Copies one direction of a circuit. Whichever way it ends, it closes both streams, which also
// ends the pump running the other way; an end of stream is therefore not passed on as a half-close
// but ends the whole circuit.
asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = co_await from->read_some(asio::buffer(buf));
    if (r.ec) break;
    // The write is awaited before the next read because both use the same buffer.
    auto w = co_await to->write(asio::buffer(buf.data(), r.bytes));
    if (w.ec) break;
  }
  from->close();
  to->close();
}

// A relay server scripted by the test, on our own swarm.
struct ScriptedRelay {
  TestNode node;
  Multiaddr addr;
  ReserveMode reserve_mode = ReserveMode::Normal;
  ConnectMode connect_mode = ConnectMode::Normal;
  // Seconds, added to the current time to give the absolute expiry in the reply.
  std::uint64_t ttl = 3600;
  // Sent in the reservation, in the CONNECT to the destination and in the answer to the dialer, so
  // both ends learn it. Empty means no limit is announced.
  std::optional<relay::LimitMessage> limit;
  // Filled by successful reservations and not emptied when a peer disconnects or a reservation
  // expires.
  std::set<PeerId> reserved;
  // Counts RESERVE requests in all modes, including those refused or left without an answer.
  int reserves = 0;
  std::shared_ptr<int> peer_closed = std::make_shared<int>(0);

  static NodeOptions options() {
    NodeOptions o;
    o.with_ping = false;
    return o;
  }

  // addr is declared after node because listen() needs the node. The handler captures this, so the
  // object must stay where it is while the swarm can still call it.
  explicit ScriptedRelay(asio::any_io_executor ex) : node(ex, options()), addr(node.listen()) {
    node.swarm->set_handler(std::string(relay::kHopProtocol), [this](swarm::NegotiatedStream s) {
      return on_hop(std::move(s));
    });
  }

  // Gives <addr>/p2p/<relay>/p2p-circuit, the form to listen on; circuit_to() adds /p2p/<dest> to
  // make it an address to dial.
  Multiaddr listen_addr() const {
    return Multiaddr::parse(addr.to_string() + "/p2p/" + node.peer.to_string() + "/p2p-circuit").value();
  }
  Multiaddr circuit_to(const PeerId& dest) const {
    return Multiaddr::parse(listen_addr().to_string() + "/p2p/" + dest.to_string()).value();
  }

  asio::awaitable<void> on_hop(swarm::NegotiatedStream s) {
    // Shared ownership, because the holding and pumping coroutines keep the stream beyond this
    // handler.
    std::shared_ptr<ByteStream> stream = std::move(s.stream);
    auto req = co_await read_length_prefixed(*stream, relay::kMaxMessageSize);
    if (!req) co_return;
    auto m = protobuf::decode<HopMessage>(*req);
    if (!m) co_return;
    // A message without a type is treated as RESERVE. Requests that cannot be read or decoded get
    // no answer at all.
    if (m->type.value_or(HopType::Reserve) == HopType::Reserve) {
      ++reserves;
      co_await on_reserve(s.connection.peer, stream);
    } else if (m->type == HopType::Connect && m->peer && m->peer->id) {
      auto dest = PeerId::from_bytes(*m->peer->id);
      if (dest) co_await on_connect(s.connection.peer, *dest, stream);
    }
  }

  asio::awaitable<void> on_reserve(PeerId peer, std::shared_ptr<ByteStream> stream) {
    HopMessage reply;
    reply.type = HopType::Status;
    switch (reserve_mode) {
      case ReserveMode::Stall:
        co_await hold_until_closed(stream, peer_closed);
        co_return;
      case ReserveMode::Reset:
        stream->close();
        co_return;
      case ReserveMode::Garbage: {
        // The length prefix is correct, 3 for three bytes, so the client reads a whole message and
        // fails at decoding it, not at framing.
        std::vector<std::uint8_t> junk{0x03, 0xff, 0xff, 0xff};
        co_await stream->write(asio::buffer(junk));
        co_await hold_until_closed(stream, peer_closed);
        co_return;
      }
      case ReserveMode::Huge: {
        std::vector<std::uint8_t> prefix;
        // Announces 1 << 20 = 1048576 bytes but sends 100. The client must refuse on the length
        // alone, since the rest never comes.
        varint::append(prefix, 1 << 20);
        prefix.resize(prefix.size() + 100, 0);
        co_await stream->write(asio::buffer(prefix));
        co_await hold_until_closed(stream, peer_closed);
        co_return;
      }
      case ReserveMode::Refuse:
        reply.status = Status::ReservationRefused;
        break;
      case ReserveMode::NoExpiry:
        // Says OK but leaves the reservation out, and with it the expiry the client needs to plan
        // a renewal.
        reply.status = Status::Ok;
        break;
      case ReserveMode::Normal: {
        reserved.insert(peer);
        reply.status = Status::Ok;
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        relay::ReservationMessage r;
        // The expiry is an absolute Unix time in seconds, so it depends on the wall clock: now +
        // 3600 by default.
        r.expire = static_cast<std::uint64_t>(now.count()) + ttl;
        r.addrs.push_back(Multiaddr::parse(addr.to_string() + "/p2p/" + node.peer.to_string()).value().to_bytes());
        reply.reservation = r;
        reply.limit = limit;
        break;
      }
    }
    co_await write_message(*stream, protobuf::encode(reply));
    // Ends its side cleanly (a reset could overtake the answer) and keeps reading, as relays do.
    co_await stream->close_write();
    // Uses a throwaway counter, so that the ordinary end of an answered stream does not show up in
    // peer_closed.
    co_await hold_until_closed(stream, std::make_shared<int>(0));
  }

  // Joins two peers: checks that the destination has reserved, opens a stop stream to it, passes
  // on the CONNECT, and answers the dialer once the destination has accepted. After that the two
  // streams are pumped into each other.
  asio::awaitable<void> on_connect(PeerId src, PeerId dest, std::shared_ptr<ByteStream> hop) {
    // Comes before the reservation check, so a stalled request gets no answer whether or not the
    // destination has reserved.
    if (connect_mode == ConnectMode::Stall) {
      co_await hold_until_closed(hop, peer_closed);
      co_return;
    }
    HopMessage reply;
    reply.type = HopType::Status;
    if (!reserved.contains(dest)) {
      reply.status = Status::NoReservation;
      co_await write_message(*hop, protobuf::encode(reply));
      co_await hop->close_write();
      co_await hold_until_closed(hop, std::make_shared<int>(0));
      co_return;
    }
    auto op = node.swarm->open_stream(dest, protocol_list(relay::kStopProtocol));
    auto s = co_await std::move(op);
    if (!s) co_return;
    std::shared_ptr<ByteStream> stop = std::move(s->stream);
    StopMessage connect;
    connect.type = StopType::Connect;
    // Tells the destination who is calling; the address list is left empty.
    connect.peer = relay::PeerMessage{src.to_bytes(), {}};
    connect.limit = limit;
    co_await write_message(*stop, protobuf::encode(connect));
    auto answer = co_await read_length_prefixed(*stop, relay::kMaxMessageSize);
    // Turns a missing answer into an error result, so that silence, an undecodable answer and a
    // refusal share the branch below.
    auto decoded = answer ? protobuf::decode<StopMessage>(*answer) : Result<StopMessage>(make_error("no answer"));
    if (!decoded || decoded->status != Status::Ok) {
      reply.status = Status::ConnectionFailed;
      co_await write_message(*hop, protobuf::encode(reply));
      co_return;
    }
    reply.status = Status::Ok;
    reply.limit = limit;
    // Must be written before the pumps start: the dialer reads this status first and treats what
    // follows as relayed data.
    co_await write_message(*hop, protobuf::encode(reply));
    if (connect_mode == ConnectMode::OkThenSilence) {
      // Both ends have to be held at once, so one goes to the background. Each adds to peer_closed
      // when its peer lets go, so the count can reach 2.
      spawn_detached(node.swarm->get_executor(), hold_until_closed(stop, peer_closed), "hold");
      co_await hold_until_closed(hop, peer_closed);
      co_return;
    }
    spawn_detached(node.swarm->get_executor(), pump(hop, stop), "pump");
    // The second direction runs on its own, since either side may speak first. Both pumps share
    // the two streams, which live until the last pump ends.
    spawn_detached(node.swarm->get_executor(), pump(stop, hop), "pump");
  }

  // Opens a stop stream to `peer`, writes `bytes` raw, and returns the peer's answer, or
  // nullopt when the peer closed the stream instead.
  asio::awaitable<std::optional<StopMessage>> probe_stop(PeerId peer, std::vector<std::uint8_t> bytes) {
    auto op = node.swarm->open_stream(peer, protocol_list(relay::kStopProtocol));
    auto s = co_await std::move(op);
    if (!s) throw std::runtime_error("open stop stream: " + s.error().chain());
    // No bytes means that nothing is sent after the stream is opened, which is the silent relay
    // case.
    if (!bytes.empty()) co_await s->stream->write(asio::buffer(bytes));
    auto answer = co_await read_length_prefixed(*s->stream, relay::kMaxMessageSize);
    if (!answer) co_return std::nullopt;
    auto m = protobuf::decode<StopMessage>(*answer);
    // An answer that arrives but does not decode fails the test instead of passing for a closed
    // stream.
    CO_ASSERT(m.has_value());
    co_return *m;
  }

  void stop() { node.stop(); }
};

// Puts the varint length in front of the message; up to 127 bytes that is a single byte, so a
// 3-byte message becomes 4 bytes. The result is written raw by probe_stop().
std::vector<std::uint8_t> delimited(const std::vector<std::uint8_t>& m) {
  std::vector<std::uint8_t> out;
  varint::append(out, m.size());
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

bool is_circuit(const Multiaddr& a) { return a.contains(multiaddr::Code::P2pCircuit); }

TEST(RelayHost, ReservesAndCarriesRequestsOverRelayedConnectionsBothWays) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScriptedRelay r(ex);
    RelayedNode a(ex), b(ex);
    auto listen = a.node.swarm->listen(r.listen_addr());
    CO_ASSERT(listen.has_value());
    EXPECT_EQ(*listen, r.listen_addr());
    auto op1 = a.relay_event<relay::ReservationAccepted>();
    auto accepted = co_await std::move(op1);
    EXPECT_EQ(accepted.relay_peer, r.node.peer);
    EXPECT_FALSE(accepted.renewed);
    EXPECT_TRUE(accepted.limit.unlimited());
    CO_ASSERT(accepted.relay_addrs.size() == 1);
    // The relay announces its address with /p2p/<relay> at the end, so that part is stripped
    // before comparing with the bare listen address.
    EXPECT_EQ(accepted.relay_addrs[0].without_peer_id(), r.addr);
    auto held = a.client->reservations();
    CO_ASSERT(held.size() == 1);
    EXPECT_TRUE(held[0].active);
    // A second listen through the same relay is refused; the circuit address is a listen address.
    EXPECT_FALSE(a.node.swarm->listen(r.listen_addr()).has_value());
    auto addrs = a.node.swarm->listen_addresses();
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), r.listen_addr()), addrs.end());

    // B dials A by peer id with the circuit address (the host adds A's /p2p for the relay).
    EXPECT_TRUE(b.node.swarm->dial(a.node.peer, {r.listen_addr()}));
    auto op2 = b.relay_event<relay::OutboundCircuitEstablished>();
    auto out = co_await std::move(op2);
    EXPECT_EQ(out.destination, a.node.peer);
    auto op3 = a.relay_event<relay::InboundCircuitEstablished>();
    auto in = co_await std::move(op3);
    EXPECT_EQ(in.source, b.node.peer);
    EXPECT_EQ(in.relay_peer, r.node.peer);
    // The predicate is needed because B also connects to the relay, and that connection raises the
    // same kind of event.
    auto op4 = b.node.swarm_event<ConnectionEstablished>([&](auto& e) { return e.peer == a.node.peer; });
    auto est_b = co_await std::move(op4);
    EXPECT_EQ(est_b.role, Role::Dialer);
    EXPECT_EQ(est_b.address, r.listen_addr());
    auto op5 = a.node.swarm_event<ConnectionEstablished>([&](auto& e) { return e.peer == b.node.peer; });
    auto est_a = co_await std::move(op5);
    EXPECT_EQ(est_a.role, Role::Listener);
    EXPECT_EQ(est_a.address, r.listen_addr());  // <relay addr>/p2p/R/p2p-circuit (the /p2p/B is dropped)
    EXPECT_TRUE(is_circuit(a.node.swarm->connection(est_a.connection)->local_addr));

    // Requests both ways over the relayed connection (A and B have no other connection).
    auto id1 = b.node.job->send_request(a.node.peer, {1, 2, 3});
    auto op6 = a.node.job_event<request_response::Request>();
    auto req = co_await std::move(op6);
    EXPECT_EQ(req.request, (request_response::Bytes{1, 2, 3}));
    EXPECT_TRUE(a.node.job->respond(std::move(req.channel), {9}));
    auto op7 = b.node.job_event<request_response::Response>();
    auto resp = co_await std::move(op7);
    EXPECT_EQ(resp.request_id, id1);
    EXPECT_EQ(resp.response, (request_response::Bytes{9}));

    // Now A asks over the connection that B dialled, so a relayed connection has to carry requests
    // from the listening side too.
    a.node.job->send_request(b.node.peer, {4});
    auto op8 = b.node.job_event<request_response::Request>();
    auto req2 = co_await std::move(op8);
    EXPECT_TRUE(b.node.job->respond(std::move(req2.channel), {5}));
    auto op9 = a.node.job_event<request_response::Response>();
    auto resp2 = co_await std::move(op9);
    EXPECT_EQ(resp2.response, (request_response::Bytes{5}));
    // Still one connection: the request from A reused the circuit and did not open a second one.
    EXPECT_EQ(a.node.swarm->connections(b.node.peer).size(), 1u);

    a.stop();
    b.stop();
    r.stop();
  });
}

TEST(RelayHost, RenewsBeforeExpiryAndReservesAgainAfterLosingTheRelay) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScriptedRelay r(ex);
    r.ttl = 2;
    auto cfg = fast_relay_config();
    // Caps the wait before a renewal. Several renewals then fit within the 2 s lifetime.
    cfg.schedule.max_renewal_delay = 200ms;  // renewal long before the 2 s run out
    RelayedNode a(ex, cfg);
    CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
    auto op1 = a.relay_event<relay::ReservationAccepted>();
    EXPECT_FALSE((co_await std::move(op1)).renewed);
    auto op2 = a.relay_event<relay::ReservationAccepted>();
    EXPECT_TRUE((co_await std::move(op2)).renewed);

    // The relay drops us: the reservation is gone, and made anew (not a renewal).
    auto op3 = a.relay_event<relay::ReservationAccepted>();
    // Waits for a second renewal, which shows that renewing goes on after the first. It also puts
    // three accepted reservations behind us before the connection is cut.
    auto again = co_await std::move(op3);
    EXPECT_TRUE(again.renewed);
    r.node.swarm->disconnect(a.node.peer);
    auto op4 = a.relay_event<relay::ReservationAccepted>();
    auto fresh = co_await std::move(op4);
    EXPECT_FALSE(fresh.renewed);
    // Four were accepted: the first, two renewals and the fresh one. It is a lower bound because
    // another renewal may already have reached the relay.
    EXPECT_GE(r.reserves, 4);

    // Closing the listener gives the reservation up.
    a.client->shutdown();
    // The list is empty at once, without waiting for an event. a.stop() calls shutdown() again, so
    // a second call has to be harmless.
    EXPECT_TRUE(a.client->reservations().empty());
    a.stop();
    r.stop();
  });
}

TEST(RelayHost, ReservationFailuresAreEventsAndRetried) {
  struct Case {
    const char* name;
    ReserveMode mode;
    // The status expected in the failure event. It is empty when no usable status came, and also
    // for "no expiry", where the relay did say OK but the reservation was unusable.
    std::optional<Status> status;
    std::string_view error_part;
    bool relay_sees_close;  // the stream the relay held open is closed by us
  };
  std::vector<Case> cases{
      {"refused", ReserveMode::Refuse, Status::ReservationRefused, "RESERVATION_REFUSED", false},
      {"stalls", ReserveMode::Stall, std::nullopt, "timed out", true},
      {"garbage", ReserveMode::Garbage, std::nullopt, "decode hop message", true},
      {"huge message", ReserveMode::Huge, std::nullopt, "exceeds the limit", true},
      {"reset", ReserveMode::Reset, std::nullopt, "reservation request", false},
      {"no expiry", ReserveMode::NoExpiry, std::nullopt, "without an expiry", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScriptedRelay r(ex);
      r.reserve_mode = c.mode;
      RelayedNode a(ex);
      // Listening succeeds even though the reservation will fail: it just sets the listener up,
      // and the outcome arrives later as an event.
      CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
      for (int attempt = 0; attempt < 2; ++attempt) {  // failed, then failed again on the retry
        auto op = a.relay_event<relay::ReservationFailed>();
        auto f = co_await std::move(op);
        EXPECT_EQ(f.relay_peer, r.node.peer);
        // Stays false on the retry too, because no reservation was ever held that could be
        // renewed.
        EXPECT_FALSE(f.renewal);
        EXPECT_EQ(f.status, c.status);
        EXPECT_NE(f.error.find(c.error_part), std::string::npos) << f.error;
      }
      // The entry stays listed while the client keeps trying, but is not active; at(0) would throw
      // if it had been dropped.
      EXPECT_FALSE(a.client->reservations().at(0).active);
      if (c.relay_sees_close) {
        // A lower bound, since there were two attempts and the end of the second stream may not
        // have reached the relay yet.
        EXPECT_GE(*r.peer_closed, 1);
      }
      a.stop();
      r.stop();
    });
  }
}

TEST(RelayHost, CircuitDialFailuresEndTheDial) {
  struct Case {
    const char* name;
    ConnectMode mode;
    // When false, A never reserves, the relay's set stays empty, and the CONNECT is answered with
    // NO_RESERVATION.
    bool reserve_first;
    std::string_view error_part;
  };
  std::vector<Case> cases{
      {"no reservation at the relay", ConnectMode::Normal, false, "NO_RESERVATION"},
      {"relay never answers", ConnectMode::Stall, true, "circuit request timed out"},
      {"relay says OK and relays nothing", ConnectMode::OkThenSilence, true, "set-up timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScriptedRelay r(ex);
      r.connect_mode = c.mode;
      RelayedNode a(ex), b(ex);
      if (c.reserve_first) {
        CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
        auto op = a.relay_event<relay::ReservationAccepted>();
        co_await std::move(op);
      }
      EXPECT_TRUE(b.node.swarm->dial(r.circuit_to(a.node.peer)));
      auto op2 = b.node.swarm_event<OutgoingConnectionError>();
      auto err = co_await std::move(op2);
      // The error names the destination B wanted, not the relay through which the dial went.
      EXPECT_EQ(err.peer, a.node.peer);
      EXPECT_NE(err.error.find(c.error_part), std::string::npos) << err.error;
      EXPECT_FALSE(b.node.swarm->is_connected(a.node.peer));
      if (c.mode != ConnectMode::Normal) {
        // The relay's end of the abandoned hop stream is closed, not left open.
        while (*r.peer_closed == 0) co_await sleep_for(20ms);
      }
      a.stop();
      b.stop();
      r.stop();
    });
  }
}

TEST(RelayHost, StopHandlerAnswersOrClosesWhatARelaySends) {
  PeerId someone = PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key());
  // Leaves out whichever field is not given, which is how the case without a source is built.
  auto stop = [](std::optional<StopType> type, std::optional<PeerId> src) {
    StopMessage m;
    m.type = type;
    if (src) m.peer = relay::PeerMessage{src->to_bytes(), {}};
    return delimited(protobuf::encode(m));
  };
  struct Case {
    const char* name;
    bool listening;  // A listens through this relay
    // Written to the stream as they stand, so a case may break the framing as well as the message.
    std::vector<std::uint8_t> bytes;
    std::optional<Status> answer;  // nullopt: A closes the stream without answering
  };
  // Where an answer is expected, the framing is intact and the message or the situation is at
  // fault. The last two cases break the framing: 0x80 0x80 0x40 is the varint for 64 * 16384 =
  // 1048576, and 0x10 announces 16 bytes of which one follows.
  std::vector<Case> cases{
      {"accepted", true, stop(StopType::Connect, someone), Status::Ok},
      {"not listening through this relay", false, stop(StopType::Connect, someone), Status::NoReservation},
      {"STATUS instead of CONNECT", true, stop(StopType::Status, someone), Status::UnexpectedMessage},
      {"no source", true, stop(StopType::Connect, std::nullopt), Status::MalformedMessage},
      {"garbage", true, delimited({0xff, 0xff, 0xff}), Status::MalformedMessage},
      {"silence", true, {}, std::nullopt},
      {"huge length", true, {0x80, 0x80, 0x40}, std::nullopt},
      {"cut short", true, {0x10, 0x08}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScriptedRelay r(ex);
      RelayedNode a(ex);
      if (c.listening) {
        CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
        auto op = a.relay_event<relay::ReservationAccepted>();
        co_await std::move(op);
      } else {
        // A plain connection gives the relay a way to open its stop stream, while A holds no
        // listener there and so must answer NO_RESERVATION.
        CO_ASSERT(a.node.swarm->dial(r.node.p2p_addr(r.addr)).has_value());
        auto op = r.node.swarm_event<ConnectionEstablished>();  // the relay's side is up too
        co_await std::move(op);
      }
      auto op2 = r.probe_stop(a.node.peer, c.bytes);
      auto answer = co_await std::move(op2);
      if (c.answer) {
        CO_ASSERT(answer.has_value());
        EXPECT_EQ(answer->type, StopType::Status);
        // Compares two optionals, so an answer that carries no status fails here as well.
        EXPECT_EQ(answer->status, c.answer);
      } else {
        EXPECT_FALSE(answer.has_value());
      }
      a.stop();
      r.stop();
    });
  }
}

TEST(RelayHost, LimitsEndTheRelayedConnection) {
  struct Case {
    const char* name;
    relay::LimitMessage limit;
    // Zero sends no request at all, leaving time as the one thing that can end the connection.
    std::size_t request_size;
    bool ends;  // false: the connection must last
  };
  // The limit fields are duration, then data. In the first case a request of 64 KiB cannot fit
  // into 16 KiB, so it is certain to run over; in the second, one second passes without any
  // request.
  std::vector<Case> cases{
      {"data", {std::nullopt, 16 * 1024}, 64 * 1024, true},
      {"duration", {1, std::nullopt}, 0, true},
      // More than a day in seconds reads as js milliseconds: 86 401 ms, so 87 s, not a day.
      {"duration in js milliseconds", {relay::kMaxDurationSeconds + 1, std::nullopt}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScriptedRelay r(ex);
      r.limit = c.limit;
      RelayedNode a(ex), b(ex);
      CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
      auto op1 = a.relay_event<relay::ReservationAccepted>();
      auto acc = co_await std::move(op1);
      // The relay put the limit into its reservation reply, so A knows of it before any circuit
      // exists.
      EXPECT_FALSE(acc.limit.unlimited());
      EXPECT_TRUE(b.node.swarm->dial(r.circuit_to(a.node.peer)));
      auto op2 = b.node.swarm_event<ConnectionEstablished>();
      co_await std::move(op2);
      if (!c.ends) {
        // A long limit: the connection carries a request and stays.
        auto op = b.relay_event<relay::OutboundCircuitEstablished>();
        auto out = co_await std::move(op);
        // 86401 ms is 86.401 s, rounded up to whole seconds: 87. Reading the value as seconds
        // would give 86401 here.
        EXPECT_EQ(out.limit.duration, std::chrono::seconds(87));
        b.node.job->send_request(a.node.peer, {1});
        auto op3 = a.node.job_event<request_response::Request>();
        auto req = co_await std::move(op3);
        EXPECT_TRUE(a.node.job->respond(std::move(req.channel), {2}));
        auto op4 = b.node.job_event<request_response::Response>();
        co_await std::move(op4);
        EXPECT_TRUE(b.node.swarm->is_connected(a.node.peer));
      } else {
        if (c.request_size > 0) b.node.job->send_request(a.node.peer, request_response::Bytes(c.request_size, 7));
        auto op3 = b.node.swarm_event<ConnectionClosed>([&](auto& e) { return e.peer == a.node.peer; });
        // The scripted relay enforces nothing: the connection ends because we end it.
        co_await std::move(op3);
        // A must report the end as well, so neither side is left with a connection that the other
        // has dropped.
        auto op4 = a.node.swarm_event<ConnectionClosed>([&](auto& e) { return e.peer == b.node.peer; });
        co_await std::move(op4);
      }
      a.stop();
      b.stop();
      r.stop();
    });
  }
}

TEST(RelayHost, ClientShutdownGivesUpReservationsAndLeavesTheHostQuiet) {
  // Warnings of the host (a listener whose accept fails at once is retried with one) are
  // collected while this test runs.
  auto warnings = std::make_shared<std::vector<std::string>>();
  // The sink shares ownership of the list because the logger keeps it beyond this statement, and
  // host code may log at any time while the test runs.
  log::install(log::Settings{log::Filter::parse("warn"), false,
                             [warnings](std::string_view line) { warnings->emplace_back(line); }});
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScriptedRelay r(ex);
    RelayedNode a(ex);
    CO_ASSERT(a.node.swarm->listen(r.listen_addr()).has_value());
    auto op = a.relay_event<relay::ReservationAccepted>();
    co_await std::move(op);
    // Shuts down the client alone; the swarm keeps running, so what follows shows how the host
    // behaves without it.
    a.client->shutdown();
    EXPECT_TRUE(a.client->reservations().empty());
    // Longer than the 200 ms maximum retry delay, so a new attempt would have reached the relay
    // and raised its count by now.
    co_await sleep_for(300ms);
    EXPECT_EQ(r.reserves, 1);  // no renewal, no new attempt
    // The host itself goes on: it still dials and serves.
    EXPECT_TRUE(a.node.swarm->is_connected(r.node.peer));
    a.stop();
    r.stop();
  });
  // Replaces the collecting sink before the list is read. Logging stays off for tests that run
  // after this one in the same process, even when VELLUMARK_LOG is set.
  log::install(log::Settings{log::Filter::parse("off"), false, [](std::string_view) {}});
  // Each collected warning becomes a failure of its own, with its text in the report.
  for (auto& w : *warnings) ADD_FAILURE() << w;
}

TEST(RelayHost, RefusedWithoutTheClientAndForCircuitsThroughThemselves) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto lone = relay::RelayTransport::create();  // never attached to a client
    auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit").value();
    // Whether the address has the right form is judged without a client; actually listening or
    // dialling needs one, and is refused with an error below.
    EXPECT_TRUE(lone->can_listen(addr));
    EXPECT_FALSE(lone->listen(addr).has_value());
    auto op = lone->dial(Multiaddr::parse(addr.to_string() + "/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN").value());
    EXPECT_FALSE((co_await std::move(op)).has_value());

    RelayedNode a(ex);
    // Listening through ourselves, or on a circuit with a destination, is refused.
    auto self_relay = Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + a.node.peer.to_string() + "/p2p-circuit").value();
    EXPECT_FALSE(a.node.swarm->listen(self_relay).has_value());
    EXPECT_FALSE(a.node.swarm->listen(Multiaddr::parse(addr.to_string() + "/p2p/" + a.node.peer.to_string()).value()).has_value());
    a.client->shutdown();
    // The same address passed can_listen() above, so its form is not the obstacle: after the
    // client's shutdown new circuit listeners are refused.
    EXPECT_FALSE(a.node.swarm->listen(addr).has_value());
    a.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
