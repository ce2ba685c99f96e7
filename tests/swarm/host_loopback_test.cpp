// Two of our hosts on loopback: connections both ways, identify, ping, request-response with
// its failures, idle timeout, and the refusals a dial gets at once.
#include "test_host.hpp"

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
    auto est_b = co_await b.swarm_event<ConnectionEstablished>();
    EXPECT_EQ(est_b.peer, a.peer);
    EXPECT_EQ(est_b.role, Role::Dialer);
    EXPECT_EQ(est_b.established, 1u);
    auto est_a = co_await a.swarm_event<ConnectionEstablished>();
    EXPECT_EQ(est_a.peer, b.peer);
    EXPECT_EQ(est_a.role, Role::Listener);

    auto got_a = co_await a.identify_event<identify::Received>();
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
    ASSERT_TRUE(got_a.info.observed_addr.has_value());
    EXPECT_EQ(*got_a.info.observed_addr, a_addr);
    auto got_b = co_await b.identify_event<identify::Received>();
    EXPECT_EQ(got_b.info.agent_version, "worker/0.1.0");
    EXPECT_TRUE(contains(got_b.info.protocols, kJobProtocol));
    // A saw B's ephemeral socket address.
    ASSERT_TRUE(got_b.info.observed_addr.has_value());
    EXPECT_EQ(got_b.info.observed_addr->front().value_text(), "127.0.0.1");

    // Now the other way round, without a peer id: a second connection between the same peers.
    EXPECT_TRUE(a.swarm->dial(b_addr));
    auto est2 = co_await a.swarm_event<ConnectionEstablished>([](auto& e) { return e.role == Role::Dialer; });
    EXPECT_EQ(est2.peer, b.peer);
    EXPECT_EQ(est2.established, 2u);
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 2u);

    // Closing one leaves the other; the event carries the remaining count and the cause.
    a.swarm->close_connection(est2.connection);
    auto closed = co_await a.swarm_event<ConnectionClosed>();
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
    ASSERT_FALSE(self_dial);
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
    auto err = co_await b.swarm_event<OutgoingConnectionError>();
    ASSERT_TRUE(err.peer.has_value());
    EXPECT_EQ(*err.peer, c.peer);
    EXPECT_FALSE(b.swarm->is_connected(a.peer));
    // Nothing listens there.
    EXPECT_TRUE(b.swarm->dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()));
    auto err2 = co_await b.swarm_event<OutgoingConnectionError>();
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
    auto pa = co_await a.ping_event();
    auto pb = co_await b.ping_event();
    EXPECT_EQ(pa.peer, b.peer);
    EXPECT_EQ(pb.peer, a.peer);
    ASSERT_TRUE(pa.result.has_value()) << pa.result.error().chain();
    ASSERT_TRUE(pb.result.has_value()) << pb.result.error().chain();
    EXPECT_GT(pa.result->count(), 0);
    a.stop();
    b.stop();
  });
}

TEST(HostLoopback, PingFailsWhenThePeerDoesNotAnswer) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions quick;
    quick.ping.timeout = 200ms;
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
    auto p = co_await a.ping_event();
    ASSERT_FALSE(p.result.has_value());
    EXPECT_NE(p.result.error().message().find("timed out"), std::string::npos);
    EXPECT_TRUE(a.swarm->is_connected(b.peer));  // a failed ping does not close the connection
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
    auto req = co_await a.job_event<request_response::Request>();
    EXPECT_EQ(req.peer, b.peer);
    EXPECT_EQ(req.request, (request_response::Bytes{1, 2, 3}));
    EXPECT_TRUE(a.job->respond(std::move(req.channel), {9, 8}));
    auto resp = co_await b.job_event<request_response::Response>();
    EXPECT_EQ(resp.request_id, id);
    EXPECT_EQ(resp.response, (request_response::Bytes{9, 8}));
    auto sent = co_await a.job_event<request_response::ResponseSent>();
    EXPECT_EQ(sent.request_id, req.request_id);

    // The other way, on the same connection, with an empty payload.
    auto id2 = a.job->send_request(b.peer, {});
    auto req2 = co_await b.job_event<request_response::Request>();
    EXPECT_TRUE(req2.request.empty());
    EXPECT_TRUE(b.job->respond(std::move(req2.channel), {}));
    auto resp2 = co_await a.job_event<request_response::Response>();
    EXPECT_EQ(resp2.request_id, id2);
    EXPECT_TRUE(resp2.response.empty());
    EXPECT_EQ(a.swarm->connections(b.peer).size(), 1u);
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
    auto held = co_await a.job_event<request_response::Request>();
    auto out = co_await b.job_event<request_response::OutboundFailure>();
    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(out.kind, request_response::OutboundFailureKind::Timeout);
    auto in = co_await a.job_event<request_response::InboundFailure>();
    EXPECT_EQ(in.kind, request_response::InboundFailureKind::Timeout);
    EXPECT_FALSE(held.channel.is_open());
    EXPECT_FALSE(a.job->respond(std::move(held.channel), {2}));

    // Dropped unanswered: the responder resets the stream, the requester sees it at once.
    auto id2 = b.job->send_request(a.peer, {3});
    {
      auto dropped = co_await a.job_event<request_response::Request>();
    }
    auto out2 = co_await b.job_event<request_response::OutboundFailure>();
    EXPECT_EQ(out2.request_id, id2);
    EXPECT_EQ(out2.kind, request_response::OutboundFailureKind::Io);
    auto in2 = co_await a.job_event<request_response::InboundFailure>();
    EXPECT_EQ(in2.kind, request_response::InboundFailureKind::ResponseOmission);

    // A peer that does not speak the protocol.
    a.swarm->remove_handler(std::string(kJobProtocol));
    auto id3 = b.job->send_request(a.peer, {4});
    auto out3 = co_await b.job_event<request_response::OutboundFailure>();
    EXPECT_EQ(out3.request_id, id3);
    EXPECT_EQ(out3.kind, request_response::OutboundFailureKind::UnsupportedProtocols);

    // A peer we cannot reach.
    TestNode c(ex);
    auto id4 = b.job->send_request(c.peer, {5});
    auto out4 = co_await b.job_event<request_response::OutboundFailure>();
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
    co_await b.swarm_event<ConnectionEstablished>();
    // B sends half a frame by hand and resets the stream.
    auto s = co_await b.swarm->open_stream(a.peer, protocol_list(kJobProtocol));
    ASSERT_TRUE(s);
    std::uint8_t partial[] = {0, 0, 0, 10, 1, 2};
    co_await s->stream->write(asio::buffer(partial));
    s->stream->close();
    auto in = co_await a.job_event<request_response::InboundFailure>();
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
    auto closed = co_await a.swarm_event<ConnectionClosed>();
    EXPECT_EQ(closed.cause, "idle timeout");
    EXPECT_EQ(closed.remaining, 0u);
    auto closed_b = co_await b.swarm_event<ConnectionClosed>();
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
    co_await a.swarm_event<ConnectionEstablished>();
    a.swarm->shutdown();
    auto closed = co_await a.swarm_event<ConnectionClosed>();
    EXPECT_EQ(closed.cause, "host shut down");
    EXPECT_FALSE(a.swarm->dial(b.peer));
    auto closed_b = co_await b.swarm_event<ConnectionClosed>();
    EXPECT_EQ(closed_b.peer, a.peer);
    a.stop();
    b.stop();
  });
}

}  // namespace
}  // namespace vellumark::test
