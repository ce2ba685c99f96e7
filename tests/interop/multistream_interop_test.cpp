// Our transports and multistream-select against a js-libp2p peer: the js side answers the
// security protocol proposal during its connection upgrade.
#include "js_peer.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/websocket_transport.hpp"
#include "../transport/run_coroutine.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p {
namespace {
namespace asio = boost::asio;
using vellumark::testing::JsPeer;
using vellumark::testing::run;

// Dials a js-libp2p peer with our TCP or WebSocket transport and negotiates a protocol on the raw
// connection with multistream-select. Each Case fixes the transport, the list of proposals and
// whether the dialer is lazy, and the parameterised test expects "/noise" from all of them. A
// separate test proposes only a protocol that js does not accept and follows how the refusal
// reaches the dialer. In both, the js peer first prints its addresses, and one of them is parsed
// and dialed.
struct Case {
  const char* name;
  bool websocket;
  std::vector<std::string> proposals;
  bool lazy;
};

class MultistreamWithJs : public ::testing::TestWithParam<Case> {};

TEST_P(MultistreamWithJs, AgreesOnNoise) {
  if (auto why = JsPeer::unavailable()) GTEST_SKIP() << *why;
  const Case& c = GetParam();
  JsPeer peer;
  auto hello = peer.next();
  ASSERT_TRUE(hello) << "the js peer printed no addresses";
  std::optional<Multiaddr> target;
  for (const auto& text : peer.addrs(*hello)) {
    auto m = Multiaddr::parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error().chain();
    // Takes an address whose use of ws equals the wanted transport; if several match, the last one
    // is dialed.
    if (m->contains(multiaddr::Code::Ws) == c.websocket) target = *m;
  }
  ASSERT_TRUE(target) << "no matching address";
  ASSERT_TRUE(target->peer_id()) << "js addresses carry the peer id";

  asio::io_context io;
  auto dns = transport::DnsResolver::create(io.get_executor());
  ASSERT_TRUE(dns);
  std::shared_ptr<transport::Transport> t;
  if (c.websocket) {
    t = std::make_shared<transport::WebSocketTransport>(io.get_executor(), *dns);
  } else {
    t = std::make_shared<transport::TcpTransport>(io.get_executor());
  }
  ASSERT_TRUE(t->can_dial(*target));

  // The lambda is called on the spot, and its closure lives until the end of this statement. Its
  // captures therefore stay valid while run drives the coroutine.
  auto result = run(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto conn = co_await t->dial(*target);
    if (!conn) co_return conn.error();
    multistream::DialerOptions opts;
    opts.lazy = c.lazy;
    auto negotiated = co_await multistream::select_dialer(std::move(conn->stream), c.proposals, opts);
    if (!negotiated) co_return negotiated.error();
    // A lazy dialer can return before it has read the peer's answer, so the agreed protocol counts
    // only after this wait.
    if (auto confirmed = co_await multistream::await_confirmation(*negotiated->stream); !confirmed) {
      co_return confirmed.error();
    }
    negotiated->stream->close();
    co_return negotiated->protocol;
  }());
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, "/noise");
}

// In the AfterRefusal cases js turns down /tls/1.0.0 first, and the dialer must go on to /noise
// over the same connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultistreamWithJs,
    ::testing::Values(Case{"TcpLazy", false, {"/noise"}, true}, Case{"TcpEager", false, {"/noise"}, false},
                      Case{"TcpAfterRefusal", false, {"/tls/1.0.0", "/noise"}, true},
                      Case{"WebSocketLazy", true, {"/noise"}, true},
                      Case{"WebSocketAfterRefusal", true, {"/tls/1.0.0", "/noise"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultistreamWithJs, LazyProposalOfAnUnknownProtocolIsRefused) {
  if (auto why = JsPeer::unavailable()) GTEST_SKIP() << *why;
  JsPeer peer({"--transports", "tcp"});
  auto hello = peer.next();
  ASSERT_TRUE(hello);
  // The peer is started with TCP only, so its first address suits the TCP transport without a
  // search.
  auto target = Multiaddr::parse(peer.addrs(*hello).at(0));
  ASSERT_TRUE(target);
  asio::io_context io;
  transport::TcpTransport tcp(io.get_executor());
  std::vector<std::string> proposals{"/plaintext/2.0.0"};
  auto result = run(io, [&]() -> asio::awaitable<Result<void>> {
    auto conn = co_await tcp.dial(*target);
    if (!conn) co_return conn.error();
    auto negotiated = co_await multistream::select_dialer(std::move(conn->stream), proposals);
    // No failure is expected here: the refusal has not been read yet, and it shows in the read
    // below.
    if (!negotiated) co_return negotiated.error();
    // The lazy dialer learns of the refusal on its first read.
    char byte;
    auto r = co_await negotiated->stream->read_some(asio::buffer(&byte, 1));
    EXPECT_EQ(r.ec, boost::system::errc::protocol_not_supported) << r.ec.message();
    // Asking after the failed read must still give the refusal, and its message has to name the
    // rejected protocol.
    co_return co_await multistream::await_confirmation(*negotiated->stream);
  }());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("/plaintext/2.0.0"), std::string::npos) << result.error().chain();
}

}  // namespace
}  // namespace vellumark::libp2p
