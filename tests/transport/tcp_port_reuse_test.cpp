// TCP port reuse: with it, dials leave from the port we listen on (what NATs map and peers
// observe), while the listener keeps accepting; without a listener, or when the port is busy
// towards the same destination, dials fall back to an ephemeral port.
#include "libp2p/transport/tcp_transport.hpp"
#include "support/multiaddr_text.hpp"
#include "run_coroutine.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p::transport {
namespace {
namespace asio = boost::asio;
using vellumark::testing::run;

using vellumark::test::ma;

std::uint16_t port_of(const Multiaddr& a) { return *a.components()[1].port_value(); }

// Dials `to` and returns the remote address `listener` saw.
Multiaddr dial_and_accept(asio::io_context& io, TcpTransport& from, Listener& listener, std::optional<Connection>& keep) {
  auto c = run(io, from.dial(listener.local_addr()));
  EXPECT_TRUE(c.has_value()) << c.error().chain();
  auto in = run(io, listener.accept());
  EXPECT_TRUE(in.has_value());
  keep = std::move(*c);
  return in->remote_addr;
}

TEST(TcpPortReuse, DialsLeaveFromTheListenPort) {
  asio::io_context io;
  TcpTransport reusing(io.get_executor(), TcpOptions{.port_reuse = true});
  TcpTransport plain(io.get_executor());
  auto mine = reusing.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(mine);
  auto theirs = plain.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(theirs);
  auto other = plain.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(other);
  std::uint16_t listen_port = port_of((*mine)->local_addr());

  std::optional<Connection> c1, c2, c3, c4;
  EXPECT_EQ(port_of(dial_and_accept(io, reusing, **theirs, c1)), listen_port);
  EXPECT_EQ(port_of(c1->local_addr), listen_port);
  // Another destination: the same port again.
  EXPECT_EQ(port_of(dial_and_accept(io, reusing, **other, c2)), listen_port);
  // The same destination again: that pair of endpoints is taken, so an ephemeral port.
  EXPECT_NE(port_of(dial_and_accept(io, reusing, **theirs, c3)), listen_port);
  // The listener still accepts.
  EXPECT_TRUE(dial_and_accept(io, plain, **mine, c4).size() > 0);

  // A plain transport dials from ephemeral ports; once our listener is closed, so do we.
  std::optional<Connection> d1, d2;
  EXPECT_NE(port_of(dial_and_accept(io, plain, **other, d1)), port_of((*theirs)->local_addr()));
  (*mine)->close();
  c2.reset();
  EXPECT_NE(port_of(dial_and_accept(io, reusing, **other, d2)), listen_port);
}

}  // namespace
}  // namespace vellumark::libp2p::transport
