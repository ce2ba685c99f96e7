// The multistream-select drivers over real TCP connections on 127.0.0.1.
#include "libp2p/multistream/select.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "../transport/run_coroutine.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace vellumark::libp2p::multistream {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vellumark::testing::run;

struct Pair {
  ByteStreamPtr dialer;
  ByteStreamPtr listener;
};

Pair connect_pair(asio::io_context& io) {
  transport::TcpTransport tcp(io.get_executor());
  auto listener = tcp.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(listener);
  return run(io, [&]() -> asio::awaitable<Pair> {
    auto d = co_await tcp.dial((*listener)->local_addr());
    auto l = co_await (*listener)->accept();
    co_return Pair{std::move(d->stream), std::move(l->stream)};
  }());
}

asio::awaitable<std::string> read_n(ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(asio::buffer(out.data() + got, n - got));
    if (r.ec) co_return out.substr(0, got) + "<" + r.ec.message() + ">";
    got += r.bytes;
  }
  co_return out;
}

asio::awaitable<bool> write_text(ByteStream& s, std::string text) {
  auto r = co_await s.write(asio::buffer(text));
  co_return !r.ec;
}

TEST(MultistreamSelect, EagerDialerAndListenerAgreeAndKeepFollowingBytes) {
  asio::io_context io;
  Pair streams = connect_pair(io);  // a lambda captures these (clang 14 cannot capture structured bindings)
  DialerOptions eager;
  eager.lazy = false;
  std::vector<std::string> proposals{"/x/1.0.0", "/b/1.0.0"};
  std::vector<std::string> supported{"/a/1.0.0", "/b/1.0.0"};
  auto [d, l] = run(io, [&]() -> asio::awaitable<std::tuple<Result<Negotiated>, Result<Negotiated>>> {
    co_return co_await (select_dialer(std::move(streams.dialer), proposals, eager) &&
                        select_listener(std::move(streams.listener), supported));
  }());
  ASSERT_TRUE(d) << d.error().chain();
  ASSERT_TRUE(l) << l.error().chain();
  EXPECT_EQ(d->protocol, "/b/1.0.0");
  EXPECT_EQ(l->protocol, "/b/1.0.0");
  run(io, write_text(*d->stream, "after negotiation"));
  EXPECT_EQ(run(io, read_n(*l->stream, 17)), "after negotiation");
}

TEST(MultistreamSelect, LazyDialerDataArrivesWithTheProposal) {
  asio::io_context io;
  auto [dialer_stream, listener_stream] = connect_pair(io);
  // The lazy dialer returns before any answer and writes at once: header, proposal and
  // data reach the listener together, and the listener's stream must replay the data.
  auto d = run(io, select_dialer(std::move(dialer_stream), {"/noise"}));
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(d->protocol, "/noise");
  run(io, write_text(*d->stream, "first handshake message"));
  auto l = run(io, select_listener(std::move(listener_stream), {"/noise"}));
  ASSERT_TRUE(l) << l.error().chain();
  EXPECT_EQ(run(io, read_n(*l->stream, 23)), "first handshake message");
  // The listener's own data right behind its confirmation reaches the dialer's first read.
  run(io, write_text(*l->stream, "reply"));
  EXPECT_EQ(run(io, read_n(*d->stream, 5)), "reply");
  EXPECT_TRUE(dynamic_cast<LazyDialerStream&>(*d->stream).confirmed());
}

TEST(MultistreamSelect, ListenerRefusalFailsTheLazyDialersFirstRead) {
  asio::io_context io;
  auto [dialer_stream, listener_stream] = connect_pair(io);
  auto d = run(io, select_dialer(std::move(dialer_stream), {"/yamux/1.0.0"}));
  ASSERT_TRUE(d);
  // The listener answers "na" and waits for another proposal that never comes.
  asio::co_spawn(io, select_listener(std::move(listener_stream), {"/mplex/6.7.0"}), asio::detached);
  char c;
  auto r = run(io, d->stream->read_some(asio::buffer(&c, 1)));
  EXPECT_EQ(r.ec, boost::system::errc::protocol_not_supported) << r.ec.message();
  auto& lazy = dynamic_cast<LazyDialerStream&>(*d->stream);
  EXPECT_NE(lazy.confirmation_error().message().find("/yamux/1.0.0"), std::string::npos);
}

TEST(MultistreamSelect, SilentPeerTimesOut) {
  asio::io_context io;
  auto [dialer_stream, listener_stream] = connect_pair(io);
  DialerOptions opts;
  opts.lazy = false;
  opts.timeout = std::chrono::milliseconds(100);
  auto d = run(io, select_dialer(std::move(dialer_stream), {"/noise"}, opts));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "multistream-select: timed out");

  ListenerDriverOptions lopts;
  lopts.timeout = std::chrono::milliseconds(100);
  auto [a, b] = connect_pair(io);
  auto l = run(io, select_listener(std::move(b), {"/noise"}, lopts));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "multistream-select: timed out");
}

TEST(MultistreamSelect, PeerClosingMidwayIsAnError) {
  asio::io_context io;
  auto [dialer_stream, listener_stream] = connect_pair(io);
  listener_stream->close();
  DialerOptions eager;
  eager.lazy = false;
  auto d = run(io, select_dialer(std::move(dialer_stream), {"/noise"}, eager));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("multistream-select"), std::string::npos) << d.error().message();
}

}  // namespace
}  // namespace vellumark::libp2p::multistream
