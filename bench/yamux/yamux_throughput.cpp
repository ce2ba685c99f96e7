// Throughput of one yamux stream over Noise over loopback TCP, against plain loopback TCP
// measured in the same run on the same single thread. Prints both rates and their ratio, by
// wall-clock time and by process CPU time (the latter is steadier on a busy shared machine).
// The baseline writes through Asio's async_write, which sends 64 KiB at a time; the same
// transfer through the transport's TcpStream (whole-buffer sends, as the Noise channel below
// uses) is printed next to it. Also prints what sealing and opening every byte once costs
// on its own, and the ratio that cost alone would leave: the ceiling for the layered figure.
// Each transfer runs several times, taking turns with the others, and keeps its least time.
#include "libp2p/noise/crypto.hpp"
#include "libp2p/noise/secure.hpp"
#include "libp2p/noise/secure_channel.hpp"
#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/yamux/session.hpp"

#include "support/cost.hpp"
#include "yamux/loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace vellumark;
using namespace vellumark::libp2p;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kRounds = 3;

asio::awaitable<void> send_bytes(ByteStream& s, std::size_t total) {
  std::vector<std::uint8_t> buf(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < total; sent += kChunk) {
    auto r = co_await s.write(asio::buffer(buf));
    if (r.ec) throw boost::system::system_error(r.ec);
  }
  co_await s.close_write();
}

asio::awaitable<std::size_t> receive_all(ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec == asio::error::eof) co_return total;
    if (ec) throw boost::system::system_error(ec);
    total += n;
  }
}

using bench::Cost;
using bench::Stopwatch;

asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> tcp_pair() {
  auto [a, b] = co_await test::loopback_sockets();
  co_return std::make_pair(std::make_unique<transport::TcpStream>(std::move(a)),
                           std::make_unique<transport::TcpStream>(std::move(b)));
}

asio::awaitable<Cost> raw_tcp(std::size_t total, bool whole_buffer_sends) {
  std::pair<ByteStreamPtr, ByteStreamPtr> pair;
  if (whole_buffer_sends) {
    pair = co_await tcp_pair();
  } else {
    pair = co_await test::loopback_pair();
  }
  auto& [a, b] = pair;
  Stopwatch watch;
  auto got = co_await (send_bytes(*a, total) && receive_all(*b));
  if (got != total) throw std::runtime_error("raw: short transfer");
  co_return watch.elapsed();
}

asio::awaitable<Cost> yamux_over_noise(std::size_t total) {
  auto [a, b] = co_await tcp_pair();
  auto key_a = *Ed25519KeyPair::generate();
  auto key_b = *Ed25519KeyPair::generate();
  auto [ca, cb] = co_await (noise::secure_outbound(std::move(a), key_a, std::nullopt) &&
                            noise::secure_inbound(std::move(b), key_b));
  if (!ca || !cb) throw std::runtime_error("noise upgrade failed");
  auto client = yamux::Session::start(std::move(*ca), yamux::Mode::Client);
  auto server = yamux::Session::start(std::move(*cb), yamux::Mode::Server);
  auto out = co_await client->open_stream();
  if (!out) throw std::runtime_error("open stream failed");
  Stopwatch watch;
  auto sender = [&]() -> asio::awaitable<void> { co_await send_bytes(**out, total); };
  auto receiver = [&]() -> asio::awaitable<std::size_t> {
    auto in = co_await server->accept_stream();
    if (!in) throw std::runtime_error("accept failed");
    co_return co_await receive_all(**in);
  };
  auto got = co_await (sender() && receiver());
  Cost cost = watch.elapsed();
  if (got != total) throw std::runtime_error("yamux: short transfer");
  out->reset();
  client->close();
  co_await server->wait_closed();
  co_return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t total = mib * 1024 * 1024;
  asio::io_context io;
  Cost raw, raw_whole, muxed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Taking turns, each keeping its least time: other load on a shared machine only adds.
        for (int round = 0; round < kRounds; ++round) {
          raw = bench::least(raw, co_await raw_tcp(total, false));
          raw_whole = bench::least(raw_whole, co_await raw_tcp(total, true));
          muxed = bench::least(muxed, co_await yamux_over_noise(total));
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  Cost aead;
  for (int round = 0; round < kRounds; ++round) aead = bench::least(aead, bench::seal_and_open_alone(total));
  const double m = static_cast<double>(mib);
  std::printf("transfer: %zu MiB, one thread, both ends in this process, least of %d rounds\n", mib, kRounds);
  std::printf("%-28s %10s %14s\n", "", "MiB/s", "MiB/CPU-s");
  std::printf("%-28s %10.1f %14.1f\n", "raw TCP loopback", m / raw.wall, m / raw.cpu);
  std::printf("%-28s %10.1f %14.1f\n", "raw TCP, whole-buffer sends", m / raw_whole.wall, m / raw_whole.cpu);
  std::printf("%-28s %10.1f %14.1f\n", "yamux over Noise over TCP", m / muxed.wall, m / muxed.cpu);
  std::printf("%-28s %10.1f %14.1f\n", "ChaCha20-Poly1305 seal+open", m / aead.wall, m / aead.cpu);
  std::printf("ratio yamux+noise / raw TCP: %.3f (wall clock), %.3f (CPU time)\n", raw.wall / muxed.wall,
              raw.cpu / muxed.cpu);
  std::printf("against whole-buffer sends: %.3f (wall clock), %.3f (CPU time)\n", raw_whole.wall / muxed.wall,
              raw_whole.cpu / muxed.cpu);
  const double ceiling = raw.cpu / (raw.cpu + aead.cpu);
  std::printf("ceiling raw / (raw + seal+open): %.3f (CPU time)\n", ceiling);
  std::printf("yamux+noise against that ceiling: %.3f (CPU time)\n", raw.cpu / muxed.cpu / ceiling);
  return 0;
}
