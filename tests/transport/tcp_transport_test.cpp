/*
 * Exercises the TCP transport over real loopback sockets: which address shapes it takes, data in
 * both directions, half-close, and the errors for refused, busy and closed endpoints. Listeners
 * ask for port 0 and the tests read the real port back from local_addr(), so no fixed port is
 * needed. A dial can finish before accept() is called, because the kernel completes the connection
 * and queues it on the listening socket. The last test goes through a TransportSet, which has to
 * pick the transport by address.
 */
#include "libp2p/transport/tcp_transport.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/transport/transport_set.hpp"
#include "run_coroutine.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vellumark::libp2p::transport {
namespace {
namespace asio = boost::asio;
using vellumark::testing::run;
using multiaddr::Code;

using vellumark::test::ma;

// Collects text until the peer ends its side, so the peer must close or half-close first or this
// keeps waiting. An error other than eof is added to the text, so that a comparison fails and
// shows the message.
asio::awaitable<std::string> read_all(ByteStream& s) {
  std::string out;
  char buf[64];
  for (;;) {
    auto r = co_await s.read_some(asio::buffer(buf));
    if (r.ec) {
      if (r.ec != asio::error::eof) out += "<error:" + r.ec.message() + ">";
      co_return out;
    }
    out.append(buf, r.bytes);
  }
}

// A short write counts as a failure too, not just an error code.
asio::awaitable<bool> write_text(ByteStream& s, std::string_view text) {
  auto r = co_await s.write(asio::buffer(text.data(), text.size()));
  co_return !r.ec && r.bytes == text.size();
}

struct CanDialCase {
  const char* addr;
  bool dial;
  bool listen;
};

class TcpTransportAddresses : public ::testing::TestWithParam<CanDialCase> {};

TEST_P(TcpTransportAddresses, AcceptsOnlyIpTcpAddresses) {
  asio::io_context io;
  TcpTransport tcp(io.get_executor());
  auto m = ma(GetParam().addr);
  EXPECT_EQ(tcp.can_dial(m), GetParam().dial);
  EXPECT_EQ(tcp.can_listen(m), GetParam().listen);
}

// A trailing peer id is fine for dialing but not for listening. DNS names are refused because this
// transport takes IP addresses only, and /ws is refused although it starts with a valid TCP
// address.
INSTANTIATE_TEST_SUITE_P(
    Table, TcpTransportAddresses,
    ::testing::Values(CanDialCase{"/ip4/127.0.0.1/tcp/1", true, true}, CanDialCase{"/ip6/::1/tcp/1", true, true},
                      CanDialCase{"/ip4/127.0.0.1/tcp/1/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", true, false},
                      CanDialCase{"/ip4/127.0.0.1/udp/1", false, false}, CanDialCase{"/ip4/127.0.0.1/tcp/1/ws", false, false},
                      CanDialCase{"/dns4/localhost/tcp/1", false, false},
                      CanDialCase{"/ip4/127.0.0.1/udp/1/quic-v1", false, false}, CanDialCase{"/ip4/127.0.0.1", false, false}));

TEST(TcpTransport, ListensOnAnEphemeralPortAndCarriesBytesBothWays) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  auto listener = tcp->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener) << listener.error().chain();
  const Multiaddr bound = (*listener)->local_addr();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound.components()[0].value_text(), "127.0.0.1");
  EXPECT_NE(bound.components()[1].port_value(), 0);

  // The closure is a temporary that lives until the end of this whole statement, run() included,
  // so its captures outlast the coroutine. It returns an int because run() stores a result and
  // cannot hold void.
  run(io, [&]() -> asio::awaitable<int> {
    auto dialed = co_await tcp->dial(bound);
    EXPECT_TRUE(dialed) << dialed.error().chain();
    auto accepted = co_await (*listener)->accept();
    EXPECT_TRUE(accepted) << accepted.error().chain();
    // The ASSERT macros use a plain return, which a coroutine does not allow, so failures are
    // checked by hand before the streams are used.
    if (!dialed || !accepted) co_return 0;
    EXPECT_EQ(dialed->remote_addr, bound);
    EXPECT_EQ(accepted->local_addr, bound);
    EXPECT_EQ(accepted->remote_addr, dialed->local_addr);

    // Half-close: the dialer ends its side, the listener still answers.
    EXPECT_TRUE(co_await write_text(*dialed->stream, "hello over tcp"));
    // This gives the read_all() below its end of stream, while the dialer can still read the
    // answer.
    EXPECT_FALSE(co_await dialed->stream->close_write());
    EXPECT_EQ(co_await read_all(*accepted->stream), "hello over tcp");
    EXPECT_TRUE(co_await write_text(*accepted->stream, "bye"));
    accepted->stream->close();
    EXPECT_EQ(co_await read_all(*dialed->stream), "bye");
    co_return 0;
  }());
}

TEST(TcpTransport, ReportsRefusedAndBusyAddresses) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  auto first = tcp->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(first);
  // A copy, because the address is used again after the listener is destroyed.
  const Multiaddr taken = (*first)->local_addr();
  // Address reuse does not allow two listeners on one port.
  auto second = tcp->listen(taken);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().chain().find("Address already in use (os error"), std::string::npos) << second.error().chain();

  (*first)->close();
  // With the listener gone the port is free again, so the dial meets a refusal.
  first->reset();
  auto refused = run(io, tcp->dial(taken));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("Connection refused (os error"), std::string::npos) << refused.error().chain();
  EXPECT_NE(refused.error().chain().find(taken.to_string()), std::string::npos);

  // Unsupported addresses come back as failed results, both for listening and for dialing.
  EXPECT_FALSE(tcp->listen(ma("/ip4/127.0.0.1/udp/0")));
  EXPECT_FALSE(run(io, tcp->dial(ma("/dns4/localhost/tcp/1"))));
}

TEST(TcpTransport, ClosedListenerFailsAccept) {
  asio::io_context io;
  TcpTransport tcp(io.get_executor());
  auto listener = tcp.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  (*listener)->close();
  // Accepting on a closed listener must fail at once; if it waited, run() would not return.
  EXPECT_FALSE(run(io, (*listener)->accept()));
}

TEST(TcpTransport, ListensOnIpv6Loopback) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  auto listener = tcp->listen(ma("/ip6/::1/tcp/0"));
  // Only a failed listen skips the test. Once the address is bound, later failures count.
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().chain();
  auto bound = (*listener)->local_addr();
  EXPECT_EQ(bound.components()[0].code(), Code::Ip6);
  auto conn = run(io, tcp->dial(bound));
  ASSERT_TRUE(conn) << conn.error().chain();
  auto accepted = run(io, (*listener)->accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->remote_addr.components()[0].value_text(), "::1");
}

TEST(TransportSet, DispatchesToTheTransportThatTakesTheAddress) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  TransportSet set({tcp});
  EXPECT_TRUE(set.can_dial(ma("/ip4/127.0.0.1/tcp/5")));
  EXPECT_FALSE(set.can_dial(ma("/ip4/127.0.0.1/udp/5/quic-v1")));
  auto quic = set.listen(ma("/ip4/0.0.0.0/udp/0/quic-v1"));
  ASSERT_FALSE(quic);
  EXPECT_NE(quic.error().message().find("no transport"), std::string::npos);
  auto listener = set.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  // No accept is needed here, since the connection completes in the listen queue.
  EXPECT_TRUE(run(io, set.dial((*listener)->local_addr())));
}

}  // namespace
}  // namespace vellumark::libp2p::transport
