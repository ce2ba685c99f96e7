// The full upgrade stack over loopback TCP: Noise, then yamux with streams both ways.
#include "libp2p/noise/secure.hpp"
#include "libp2p/yamux/session.hpp"

#include "loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace vellumark::libp2p {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::vector<std::uint8_t>> read_exactly(ByteStream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(asio::buffer(out.data() + got, n - got));
    if (r.ec) throw boost::system::system_error(r.ec);
    got += r.bytes;
  }
  co_return out;
}

TEST(YamuxOverNoise, StreamsOpenedFromBothSidesCarryData) {
  test::run_test([]() -> asio::awaitable<void> {
    auto [a, b] = co_await test::loopback_pair();
    auto ka = *Ed25519KeyPair::generate();
    auto kb = *Ed25519KeyPair::generate();
    auto [ca, cb] = co_await (noise::secure_outbound(std::move(a), ka, PeerId::from_public_key(kb.public_key())) &&
                              noise::secure_inbound(std::move(b), kb));
    if (!ca || !cb) {
      ADD_FAILURE() << "noise upgrade failed";
      co_return;
    }
    auto client = yamux::Session::start(std::move(*ca), yamux::Mode::Client);
    auto server = yamux::Session::start(std::move(*cb), yamux::Mode::Server);

    // Each side opens a stream, writes a request and reads the other's.
    auto c_out = *co_await client->open_stream();
    auto s_out = *co_await server->open_stream();
    std::vector<std::uint8_t> req(100000, 0x11), resp(70000, 0x22);
    co_await c_out->write(asio::buffer(req));
    co_await s_out->write(asio::buffer(resp));
    auto s_in = *co_await server->accept_stream();
    auto c_in = *co_await client->accept_stream();
    auto [got_req, got_resp] = co_await (read_exactly(*s_in, req.size()) && read_exactly(*c_in, resp.size()));
    EXPECT_EQ(got_req, req);
    EXPECT_EQ(got_resp, resp);

    c_out.reset(); s_out.reset(); c_in.reset(); s_in.reset();
    client->close();
    co_await server->wait_closed();
  }());
}

}  // namespace
}  // namespace vellumark::libp2p
