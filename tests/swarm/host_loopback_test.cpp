// Two of our hosts on loopback: connections both ways, identify, ping, request-response with
// its failures, idle timeout, and the refusals a dial gets at once.
#include "test_host.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using swarm::ConnectionClosed;
using swarm::ConnectionEstablished;
using swarm::OutgoingConnectionError;
using swarm::Role;

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(HostLoopback, ConnectsBothWaysAndIdentifiesEachOther) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions master_opts;
    master_opts.identify.agent_version = "master/0.1.0";
    TestNode a(ex), b(ex, master_opts);
    auto a_addr = a.listen();
    auto b_addr = b.listen();

    // B dials A with the peer id in the address, A dials B without one.
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(a_addr)));
    auto op1 = b.swarm_event<ConnectionEstablished>();
    auto est_b = co_await std::move(op1);
    EXPECT_EQ(est_b.peer, a.peer);
    EXPECT_EQ(est_b.role, Role::Dialer);
    EXPECT_EQ(est_b.established, 1u);
    auto op2 = a.swarm_event<ConnectionEstablished>();
    auto est_a = co_await std::move(op2);
    EXPECT_EQ(est_a.peer, b.peer);
    EXPECT_EQ(est_a.role, Role::Listener);

    auto op3 = a.identify_event<identify::Received>();
    auto got_a = co_await std::move(op3);
    EXPECT_EQ(got_a.peer, b.peer);
    EXPECT_EQ(got_a.info.agent_version, "master/0.1.0");
    EXPECT_EQ(got_a.info.protocol_version, "/vellumark/identify/1.0.0");
    EXPECT_TRUE(contains(got_a.info.protocols, "/ipfs/id/1.0.0"));
    EXPECT_TRUE(contains(got_a.info.protocols, "/ipfs/id/push/1.0.0"));
    EXPECT_TRUE(contains(got_a.info.protocols, "/ipfs/ping/1.0.0"));
    EXPECT_TRUE(contains(got_a.info.protocols, kJobProtocol));
    EXPECT_NE(std::find(got_a.info.listen_addrs.begin(), got_a.info.listen_addrs.end(), b_addr),
              got_a.info.listen_addrs.end());
    // B dialed this address, so that is where B "observes" A.
    CO_ASSERT(got_a.info.observed_addr.has_value());
    EXPECT_EQ(*got_a.info.observed_addr, a_addr);
    auto op4 = b.identify_event<identify::Received>();
    auto got_b = co_await std::move(op4);
    EXPECT_EQ(got_b.info.agent_version, "worker/0.1.0");
    EXPECT_TRUE(contains(got_b.info.protocols, kJobProtocol));
    // A saw B's ephemeral socket address.
    CO_ASSERT(got_b.info.observed_addr.has_value());
    EXPECT_EQ(got_b.info.observed_addr->front().value_text(), "127.0.0.1");

    // Now the other way round, without a peer id: a second connection between the same peers.
    EXPECT_TRUE(a.swarm->dial(b_addr));
    auto op5 = a.swarm_event<ConnectionEstablished>([](auto& e) { return e.role == Role::Dialer; });
    auto est2 = co_await std::move(op5);
    EXPECT_EQ(est2.peer, b.peer);
    EXPECT_EQ(est2.established, 2u);
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 2u);

    // Closing one leaves the other; the event carries the remaining count and the cause.
    a.swarm->close_connection(est2.connection);
    auto op6 = a.swarm_event<ConnectionClosed>();
    auto closed = co_await std::move(op6);
    EXPECT_EQ(closed.remaining, 1u);
    EXPECT_EQ(closed.cause, "closed by us");
    EXPECT_TRUE(a.swarm->is_connected(b.peer));
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, DialRefusals) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto a_addr = a.listen();
    // Our own peer id: refused at once.
    auto self_dial = a.swarm->dial(a.p2p_addr(a_addr));
    CO_ASSERT(!(self_dial));
    EXPECT_NE(self_dial.error().message().find("local peer"), std::string::npos);
    EXPECT_FALSE(a.swarm->dial(a.peer));
    // No transport for the address.
    EXPECT_FALSE(a.swarm->dial(Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic-v1").value()));
    // A peer we know no address of.
    EXPECT_FALSE(a.swarm->dial(b.peer));
    // The wrong peer behind an address: the dial starts, then fails.
    TestNode c(ex);
    auto wrong = Multiaddr::parse(a_addr.to_string() + "/p2p/" + c.peer.to_string()).value();
    EXPECT_TRUE(b.swarm->dial(wrong));
    auto op7 = b.swarm_event<OutgoingConnectionError>();
    auto err = co_await std::move(op7);
    CO_ASSERT(err.peer.has_value());
    EXPECT_EQ(*err.peer, c.peer);
    EXPECT_FALSE(b.swarm->is_connected(a.peer));
    // Nothing listens there.
    EXPECT_TRUE(b.swarm->dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()));
    auto op8 = b.swarm_event<OutgoingConnectionError>();
    auto err2 = co_await std::move(op8);
    EXPECT_FALSE(err2.peer.has_value());
    a.stop();
    b.stop();
    c.stop();
  });
}

TEST(HostLoopback, PingMeasuresRoundTrips) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto a_addr = a.listen();
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(a_addr)));
    auto op9 = a.ping_event();
    auto pa = co_await std::move(op9);
    auto op10 = b.ping_event();
    auto pb = co_await std::move(op10);
    EXPECT_EQ(pa.peer, b.peer);
    EXPECT_EQ(pb.peer, a.peer);
    CO_ASSERT(pa.result.has_value());
    CO_ASSERT(pb.result.has_value());
    EXPECT_GT(pa.result->count(), 0);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, PingFailsWhenThePeerDoesNotAnswer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions quick;
    quick.ping.timeout = 200ms;
    quick.ping.interval = 30s;
    quick.ping.retry_after_failure = 100ms;
    TestNode a(ex, quick);
    NodeOptions silent;
    silent.with_ping = false;
    TestNode b(ex, silent);
    // B takes ping streams and never echoes.
    b.swarm->set_handler(std::string(ping::kProtocol), [](swarm::NegotiatedStream s) -> asio::awaitable<void> {
      std::uint8_t buf[64];
      while (!(co_await s.stream->read_some(asio::buffer(buf))).ec) {
      }
    });
    auto b_addr = b.listen();
    EXPECT_TRUE(a.swarm->dial(b.p2p_addr(b_addr)));
    auto op11 = a.ping_event();
    auto p = co_await std::move(op11);
    CO_ASSERT(!(p.result.has_value()));
    EXPECT_NE(p.result.error().message().find("timed out"), std::string::npos);
    EXPECT_TRUE(a.swarm->is_connected(b.peer));  // a failed ping does not close the connection
    // After a failure the next ping follows the shorter retry wait, not the 30 s interval.
    const auto failed_at = std::chrono::steady_clock::now();
    auto op12 = a.ping_event();
    auto again = co_await std::move(op12);
    EXPECT_FALSE(again.result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - failed_at, 10s);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, RequestResponseBothDirections) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto a_addr = a.listen();
    b.swarm->address_book().add(a.peer, a_addr);
    // B is not connected yet: the request dials A from the address book.
    auto id = b.job->send_request(a.peer, {1, 2, 3});
    auto op12 = a.job_event<request_response::Request>();
    auto req = co_await std::move(op12);
    EXPECT_EQ(req.peer, b.peer);
    EXPECT_EQ(req.request, (request_response::Bytes{1, 2, 3}));
    EXPECT_TRUE(a.job->respond(std::move(req.channel), {9, 8}));
    auto op13 = b.job_event<request_response::Response>();
    auto resp = co_await std::move(op13);
    EXPECT_EQ(resp.request_id, id);
    EXPECT_EQ(resp.response, (request_response::Bytes{9, 8}));
    auto op14 = a.job_event<request_response::ResponseSent>();
    auto sent = co_await std::move(op14);
    EXPECT_EQ(sent.request_id, req.request_id);

    // The other way, on the same connection, with an empty payload.
    auto id2 = a.job->send_request(b.peer, {});
    auto op15 = b.job_event<request_response::Request>();
    auto req2 = co_await std::move(op15);
    EXPECT_TRUE(req2.request.empty());
    EXPECT_TRUE(b.job->respond(std::move(req2.channel), {}));
    auto op16 = a.job_event<request_response::Response>();
    auto resp2 = co_await std::move(op16);
    EXPECT_EQ(resp2.request_id, id2);
    EXPECT_TRUE(resp2.response.empty());
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 1u);
    a.stop();
    b.stop();
  });
}

// A requester that has its response waits for the responder's end of the stream instead of
// resetting it: a responder slow to close its side after the response still closes cleanly.
TEST(HostLoopback, RequesterLetsTheResponderEndTheStream) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions responder_options;
    responder_options.job.protocols = {"/test/unused/1.0.0"};
    TestNode a(ex, responder_options), b(ex);
    auto codec = request_response::make_frame_codec();
    std::optional<bool> closed_cleanly;
    a.swarm->set_handler(std::string(kJobProtocol), [&](swarm::NegotiatedStream s) -> asio::awaitable<void> {
      auto req = co_await codec->read_request(*s.stream);
      const request_response::Bytes answer{2};
      auto w = co_await codec->write_response(*s.stream, answer);
      co_await sleep_for(50ms);
      auto ec = co_await s.stream->close_write();
      auto end = co_await read_until_eof(*s.stream);
      closed_cleanly = req && w && !ec && end;
    });
    auto a_addr = a.listen();
    b.swarm->address_book().add(a.peer, a_addr);
    b.job->send_request(a.peer, {1});
    auto op1 = b.job_event<request_response::Response>();
    auto resp = co_await std::move(op1);
    EXPECT_EQ(resp.response, (request_response::Bytes{2}));
    while (!closed_cleanly) co_await sleep_for(1ms);
    EXPECT_TRUE(*closed_cleanly);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, RequestResponseFailures) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions quick;
    quick.job.request_timeout = 300ms;
    TestNode a(ex, quick), b(ex, quick);
    auto a_addr = a.listen();
    b.swarm->address_book().add(a.peer, a_addr);

    // Never answered: both sides time out.
    auto id = b.job->send_request(a.peer, {1});
    auto op17 = a.job_event<request_response::Request>();
    auto held = co_await std::move(op17);
    auto op18 = b.job_event<request_response::OutboundFailure>();
    auto out = co_await std::move(op18);
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.kind, request_response::OutboundFailureKind::Timeout);
    auto op19 = a.job_event<request_response::InboundFailure>();
    auto in = co_await std::move(op19);
    EXPECT_EQ(in.kind, request_response::InboundFailureKind::Timeout);
    EXPECT_FALSE(held.channel.is_open());
    EXPECT_FALSE(a.job->respond(std::move(held.channel), {2}));

    // Dropped unanswered: the responder resets the stream, the requester sees it at once.
    auto id2 = b.job->send_request(a.peer, {3});
    {
      auto op20 = a.job_event<request_response::Request>();
      auto dropped = co_await std::move(op20);
    }
    auto op21 = b.job_event<request_response::OutboundFailure>();
    auto out2 = co_await std::move(op21);
    EXPECT_EQ(out2.request_id, id2);
    EXPECT_EQ(out2.kind, request_response::OutboundFailureKind::Io);
    auto op22 = a.job_event<request_response::InboundFailure>();
    auto in2 = co_await std::move(op22);
    EXPECT_EQ(in2.kind, request_response::InboundFailureKind::ResponseOmission);

    // A peer that does not speak the protocol.
    a.swarm->remove_handler(std::string(kJobProtocol));
    auto id3 = b.job->send_request(a.peer, {4});
    auto op23 = b.job_event<request_response::OutboundFailure>();
    auto out3 = co_await std::move(op23);
    EXPECT_EQ(out3.request_id, id3);
    EXPECT_EQ(out3.kind, request_response::OutboundFailureKind::UnsupportedProtocols);

    // A peer we cannot reach.
    TestNode c(ex);
    auto id4 = b.job->send_request(c.peer, {5});
    auto op24 = b.job_event<request_response::OutboundFailure>();
    auto out4 = co_await std::move(op24);
    EXPECT_EQ(out4.request_id, id4);
    EXPECT_EQ(out4.kind, request_response::OutboundFailureKind::DialFailure);
    a.stop();
    b.stop();
    c.stop();
  });
}

TEST(HostLoopback, RequesterResetIsAnInboundFailure) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto a_addr = a.listen();
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(a_addr)));
    auto op25 = b.swarm_event<ConnectionEstablished>();
    co_await std::move(op25);
    // B sends half a frame by hand and resets the stream.
    auto op26 = b.swarm->open_stream(a.peer, protocol_list(kJobProtocol));
    auto s = co_await std::move(op26);
    CO_ASSERT(s);
    std::uint8_t partial[] = {0, 0, 0, 10, 1, 2};
    co_await s->stream->write(asio::buffer(partial));
    s->stream->close();
    auto op27 = a.job_event<request_response::InboundFailure>();
    auto in = co_await std::move(op27);
    EXPECT_EQ(in.peer, b.peer);
    EXPECT_EQ(in.kind, request_response::InboundFailureKind::Io);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, IdleConnectionsClose) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions idle;
    idle.swarm.idle_timeout = 300ms;
    TestNode a(ex, idle), b(ex);
    auto a_addr = a.listen();
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(a_addr)));
    // Identify finishes, ping streams do not count: A closes the connection as idle.
    auto op28 = a.swarm_event<ConnectionClosed>();
    auto closed = co_await std::move(op28);
    EXPECT_EQ(closed.cause, "idle timeout");
    EXPECT_EQ(closed.remaining, 0u);
    auto op29 = b.swarm_event<ConnectionClosed>();
    auto closed_b = co_await std::move(op29);
    EXPECT_EQ(closed_b.peer, a.peer);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, ShutdownClosesEverything) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto a_addr = a.listen();
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(a_addr)));
    auto op30 = a.swarm_event<ConnectionEstablished>();
    co_await std::move(op30);
    a.swarm->shutdown();
    auto op31 = a.swarm_event<ConnectionClosed>();
    auto closed = co_await std::move(op31);
    EXPECT_EQ(closed.cause, "host shut down");
    EXPECT_FALSE(a.swarm->dial(b.peer));
    auto op32 = b.swarm_event<ConnectionClosed>();
    auto closed_b = co_await std::move(op32);
    EXPECT_EQ(closed_b.peer, a.peer);
    a.stop();
    b.stop();
  });
}

// One listener closes, the other stays: its address leaves the listen set, a dial there fails,
// the other one still takes connections; an address not (or no longer) listened on is refused.
TEST(HostLoopback, ClosingOneListener) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestNode a(ex), b(ex);
    auto closing = a.listen();
    auto staying = a.listen();
    EXPECT_TRUE(a.swarm->close_listener(closing));
    EXPECT_FALSE(a.swarm->close_listener(closing));
    EXPECT_FALSE(a.swarm->close_listener(Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()));
    const auto listening = a.swarm->listen_addresses();
    EXPECT_EQ(std::find(listening.begin(), listening.end(), closing), listening.end());
    EXPECT_NE(std::find(listening.begin(), listening.end(), staying), listening.end());

    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(closing)));
    auto op1 = b.swarm_event<OutgoingConnectionError>();
    co_await std::move(op1);
    EXPECT_TRUE(b.swarm->dial(a.p2p_addr(staying)));
    auto op2 = b.swarm_event<ConnectionEstablished>();
    auto est = co_await std::move(op2);
    EXPECT_EQ(est.peer, a.peer);
    a.stop();
    b.stop();
  });
}

// Callers may drop a security function before awaiting the handshake it returned; the
// handshake must not read the function's state (found by AddressSanitizer).
TEST(SecurityFunctions, HandshakesOutliveTheirFunctionObjects) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ka = Ed25519KeyPair::generate().value();
    auto kb = Ed25519KeyPair::generate().value();
    for (bool noise : {true, false}) {
      SCOPED_TRACE(noise ? "noise" : "plaintext");
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket client(ex);
      auto op1 = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await std::move(op1);
      auto op2 = acceptor.async_accept(asio::use_awaitable);
      auto server = co_await std::move(op2);
      auto secure = [noise](const Ed25519KeyPair& k) { return noise ? swarm::noise_security(k) : plaintext_security(k); };
      // Both function objects are temporaries, gone before either handshake runs.
      auto dial = secure(ka)(std::make_unique<TcpByteStream>(std::move(client)), Role::Dialer,
                             PeerId::from_public_key(kb.public_key()));
      auto listen = secure(kb)(std::make_unique<TcpByteStream>(std::move(server)), Role::Listener, std::nullopt);
      Result<swarm::SecuredStream> listened = make_error("not run");
      bool listen_done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            listened = co_await std::move(listen);
            listen_done = true;
          },
          asio::detached);
      auto dialed = co_await std::move(dial);
      while (!listen_done) co_await sleep_for(1ms);
      CO_ASSERT(dialed && listened);
      EXPECT_EQ(dialed->peer, PeerId::from_public_key(kb.public_key()));
      EXPECT_EQ(listened->peer, PeerId::from_public_key(ka.public_key()));
    }
  });
}

}  // namespace
}  // namespace vellumark::test
