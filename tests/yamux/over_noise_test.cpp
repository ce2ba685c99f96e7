// The full upgrade stack over loopback TCP: Noise, then yamux with streams both ways.
#include "libp2p/noise/secure.hpp"
#include "libp2p/yamux/session.hpp"

#include "loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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

// A client and a server yamux session over a Noise channel on loopback; nothing (after a test
// failure) when the handshake fails.
asio::awaitable<std::optional<std::pair<std::shared_ptr<yamux::Session>, std::shared_ptr<yamux::Session>>>>
sessions_over_noise() {
  auto [a, b] = co_await test::loopback_pair();
  auto ka = *Ed25519KeyPair::generate();
  auto kb = *Ed25519KeyPair::generate();
  auto [ca, cb] = co_await (noise::secure_outbound(std::move(a), ka, PeerId::from_public_key(kb.public_key())) &&
                            noise::secure_inbound(std::move(b), kb));
  if (!ca || !cb) {
    ADD_FAILURE() << "noise upgrade failed";
    co_return std::nullopt;
  }
  co_return std::pair{yamux::Session::start(std::move(*ca), yamux::Mode::Client),
                      yamux::Session::start(std::move(*cb), yamux::Mode::Server)};
}

TEST(YamuxOverNoise, StreamsOpenedFromBothSidesCarryData) {
  test::run_test([]() -> asio::awaitable<void> {
    auto sessions = co_await sessions_over_noise();
    if (!sessions) co_return;
    // Named, not a structured binding: clang 14 cannot capture those in lambdas.
    auto client = sessions->first;
    auto server = sessions->second;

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

std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 4093);
  return b;
}

// Writes that the channel stages at once, writes too large for its batch (lent and sealed by
// the writer loop) and small ones, from several streams at the same time: every stream's bytes
// arrive whole and in order, and each FIN only after its stream's last staged byte.
TEST(YamuxOverNoise, StagedAndLentWritesFromManyStreamsArriveInOrder) {
  test::run_test([]() -> asio::awaitable<void> {
    auto sessions = co_await sessions_over_noise();
    if (!sessions) co_return;
    // Named, not a structured binding: clang 14 cannot capture those in lambdas.
    auto client = sessions->first;
    auto server = sessions->second;

    // The sizes each stream writes, one after another.
    const std::vector<std::vector<std::size_t>> writes{
        {1, 65536, 65536, 65536, 65536, 65536, 5},
        {300000, 12, 700000},
        {65507, 65508, 1, 131072, 262144},
    };
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      std::size_t total = 0;
      for (auto n : writes[i]) total += n;
      sent.push_back(pattern(total, static_cast<int>(i)));
    }
    auto writer = [&](std::size_t i) -> asio::awaitable<void> {
      auto s = *co_await client->open_stream();
      std::size_t at = 0;
      for (auto n : writes[i]) {
        auto r = co_await s->write(asio::buffer(sent[i].data() + at, n));
        EXPECT_FALSE(r.ec) << "stream " << i;
        at += n;
      }
      EXPECT_FALSE(co_await s->close_write());
      // Held open until the reader is done, so the stream is not reset under it.
      std::vector<std::uint8_t> rest(1);
      co_await s->read_some(asio::buffer(rest));
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<std::vector<std::uint8_t>> got;
      std::vector<ByteStreamPtr> streams;
      for (std::size_t i = 0; i < writes.size(); ++i) streams.push_back(*co_await server->accept_stream());
      auto drain = [](ByteStream& s) -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out, buf(40000);
        for (;;) {
          auto r = co_await s.read_some(asio::buffer(buf));
          if (r.ec == asio::error::eof) co_return out;
          if (r.ec) throw boost::system::system_error(r.ec);
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
      };
      auto [g0, g1, g2] = co_await (drain(*streams[0]) && drain(*streams[1]) && drain(*streams[2]));
      // The streams' totals differ, so each received stream is matched to its writer by size.
      for (const auto* g : {&g0, &g1, &g2}) {
        auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& v) { return v.size() == g->size(); });
        EXPECT_TRUE(it != sent.end() && *it == *g) << "a stream of " << g->size() << " bytes";
      }
      for (auto& s : streams) co_await s->close_write();
    };
    co_await ((writer(0) && writer(1) && writer(2)) && reader());

    client->close();
    co_await server->wait_closed();
  }());
}

}  // namespace
}  // namespace vellumark::libp2p
