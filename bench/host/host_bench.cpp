// Host benchmarks, each against a baseline measured in the same run:
//   (a) one yamux stream over Noise between two of our hosts on loopback, against raw TCP on
//       loopback and against two js-libp2p nodes doing the same transfer; both hosts share one
//       thread, so every byte is sealed and opened there: the ratio that cost alone leaves is
//       printed as the ceiling. The hosts use the shipped TCP transport and run on one strand,
//       as in the worker. Rates come by wall clock and by process CPU time (steadier on a busy
//       machine); the three transfers take turns over a few rounds, each keeping its least time;
//   (b) connection set-up until identify is done, ours against js-libp2p;
//   (c) resident memory of this process with one idle listening host, and with a host pair and
//       one connection, next to a js-libp2p process in the same states.
// js figures come from tests/interop/bench_host_peer.mjs; without node they are skipped.
//   vk_host_bench [megabytes]
#include "../../tests/swarm/test_host.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "support/cost.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

using bench::Cost;
using bench::Stopwatch;

// Raw TCP on loopback: one socket writes, the other reads.
Cost raw_tcp(std::size_t total) {
  Cost result;
  run_test(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(ex);
        co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
        tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
        client.set_option(tcp::no_delay(true));
        std::vector<std::uint8_t> buf(kChunk), rbuf(kChunk);
        Stopwatch watch;
        auto writer = [&]() -> asio::awaitable<void> {
          for (std::size_t sent = 0; sent < total; sent += kChunk) {
            co_await asio::async_write(client, asio::buffer(buf), asio::use_awaitable);
          }
          client.shutdown(tcp::socket::shutdown_send);
        };
        asio::co_spawn(ex, writer(), asio::detached);
        std::size_t got = 0;
        for (;;) {
          auto [ec, n] = co_await server.async_read_some(asio::buffer(rbuf), asio::as_tuple(asio::use_awaitable));
          got += n;
          if (ec) break;
        }
        result = watch.elapsed();
        if (got != total) throw std::runtime_error("raw: short transfer");
      },
      120s);
  return result;
}

// One host listening with nothing connected; measured first, before the transfers grow the heap.
long idle_host_rss() {
  long rss = 0;
  run_test([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    NodeOptions opts;
    opts.noise = true;
    TestNode a(ex, opts);
    a.listen();
    co_await sleep_for(200ms);
    rss = rss_bytes();
    a.stop();
  });
  return rss;
}

struct OurFigures {
  Cost transfer;
  double setup_ms = 0;
  long rss = 0;
};

OurFigures our_host(std::size_t total) {
  OurFigures f;
  run_test(
      [&](asio::any_io_executor io) -> asio::awaitable<void> {
        // The hosts and the code using their streams share one strand, as in the worker.
        const asio::any_io_executor ex = asio::make_strand(io);
        co_await asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        NodeOptions opts;
        opts.noise = true;
        opts.transport = std::make_shared<transport::TcpTransport>(ex);
        TestNode a(ex, opts), b(ex, opts);
        auto b_addr = b.listen();
        std::size_t got = 0;
        bool finished = false;
        b.swarm->set_handler("/bench/sink/1.0.0", [&](swarm::NegotiatedStream s) -> asio::awaitable<void> {
          std::vector<std::uint8_t> rbuf(kChunk);
          for (;;) {
            auto r = co_await s.stream->read_some(asio::buffer(rbuf));
            got += r.bytes;
            if (r.ec) break;
          }
          finished = true;
        });

        // (b) dial until identify is done on the dialer's side.
        auto t0 = Clock::now();
        if (!a.swarm->dial(b.p2p_addr(b_addr))) throw std::runtime_error("dial refused");
        auto op1 = a.identify_event<identify::Received>();
        co_await std::move(op1);
        f.setup_ms = seconds_since(t0) * 1000;
        f.rss = rss_bytes();

        // (a) one stream, `total` bytes.
        auto op2 = a.swarm->open_stream(b.peer, protocol_list("/bench/sink/1.0.0"));
        auto s = co_await std::move(op2);
        if (!s) throw std::runtime_error(s.error().chain());
        std::vector<std::uint8_t> buf(kChunk);
        Stopwatch watch;
        for (std::size_t sent = 0; sent < total; sent += kChunk) {
          auto w = co_await s->stream->write(asio::buffer(buf));
          if (w.ec) throw std::runtime_error(w.ec.message());
        }
        co_await s->stream->close_write();
        while (!finished) co_await sleep_for(1ms);
        f.transfer = watch.elapsed();
        if (got != total) throw std::runtime_error("host: short transfer");
        a.stop();
        b.stop();
        }, asio::use_awaitable);
      },
      300s);
  return f;
}

std::optional<boost::json::object> js_figures(std::size_t megabytes) {
  std::string node = VK_NODE_EXECUTABLE;
  std::filesystem::path dir = VK_INTEROP_DIR;
  if (node.empty() || !std::filesystem::exists(dir / "node_modules")) return std::nullopt;
  std::string cmd = node + " " + (dir / "bench_host_peer.mjs").string() + " " + std::to_string(megabytes);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

int run(int argc, char** argv) {
  // 64 MiB by default: smaller transfers mostly measure the js JIT warming up.
  std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 64;
  std::size_t total = megabytes * 1024 * 1024;
  const long idle_rss = idle_host_rss();
  // The three transfers take turns, so that a burst of other load on the machine does not
  // fall on one of them only; each keeps its least time.
  auto ours = our_host(total);
  Cost raw = raw_tcp(total);
  Cost aead = bench::seal_and_open_alone(total);
  for (int round = 1; round < kRounds; ++round) {
    ours.transfer = bench::least(ours.transfer, our_host(total).transfer);
    raw = bench::least(raw, raw_tcp(total));
    aead = bench::least(aead, bench::seal_and_open_alone(total));
  }
  auto js = js_figures(megabytes);

  const double m = static_cast<double>(megabytes);
  const double ours_mib_per_s = m / ours.transfer.wall;
  std::printf("host bench: %zu MiB over one stream, least of %d rounds\n", megabytes, kRounds);
  std::printf("(a) throughput  ours %.1f MiB/s | raw TCP %.1f MiB/s | ours/raw %.3f\n", ours_mib_per_s, m / raw.wall,
              raw.wall / ours.transfer.wall);
  std::printf("(a) by CPU time ours %.1f MiB/CPU-s | raw TCP %.1f MiB/CPU-s | ours/raw %.3f\n", m / ours.transfer.cpu,
              m / raw.cpu, raw.cpu / ours.transfer.cpu);
  // Every byte is sealed once and opened once on this thread: raw + seal+open is the least
  // the transfer can cost, and raw / that the best ratio the stack can reach.
  const double ceiling_wall = raw.wall / (raw.wall + aead.wall);
  const double ceiling_cpu = raw.cpu / (raw.cpu + aead.cpu);
  std::printf("(a) ceiling from sealing and opening alone (%.1f MiB/s): raw / (raw + seal+open) %.3f (wall), "
              "%.3f (CPU)\n",
              m / aead.wall, ceiling_wall, ceiling_cpu);
  std::printf("(a) ours against that ceiling  %.3f (wall) | %.3f (CPU)\n", raw.wall / ours.transfer.wall / ceiling_wall,
              raw.cpu / ours.transfer.cpu / ceiling_cpu);
  if (js) {
    double js_tp = js->at("mib_per_s").to_number<double>();
    double js_setup = js->at("setup_ms").to_number<double>();
    double js_rss = js->at("rss_bytes").to_number<double>();
    double js_idle_rss = js->at("idle_rss_bytes").to_number<double>();
    std::printf("(a) throughput  js %.1f MiB/s | ours/js %.2f\n", js_tp, ours_mib_per_s / js_tp);
    std::printf("(b) set-up to identify  ours %.1f ms | js %.1f ms | js/ours %.2f\n", ours.setup_ms, js_setup,
                js_setup / ours.setup_ms);
    std::printf("(c) RSS idle host  ours %.1f MiB | js %.1f MiB | js/ours %.2f\n", idle_rss / 1048576.0,
                js_idle_rss / 1048576.0, js_idle_rss / idle_rss);
    std::printf("(c) RSS with one connection  ours %.1f MiB (two hosts in one process) | js %.1f MiB (two nodes) | "
                "js/ours %.2f\n",
                ours.rss / 1048576.0, js_rss / 1048576.0, js_rss / ours.rss);
  } else {
    std::printf("(b) set-up to identify  ours %.1f ms (js baseline skipped: node or node_modules missing)\n",
                ours.setup_ms);
    std::printf("(c) RSS idle host  ours %.1f MiB\n", idle_rss / 1048576.0);
    std::printf("(c) RSS with one connection  ours %.1f MiB (two hosts in one process)\n", ours.rss / 1048576.0);
  }
  return 0;
}

}  // namespace
}  // namespace vellumark::test

int main(int argc, char** argv) { return vellumark::test::run(argc, argv); }
