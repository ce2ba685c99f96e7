// Interop with js-libp2p (tools/local-master): dial it over TCP, negotiate /noise with
// multistream-select, run the Noise handshake, negotiate /yamux/1.0.0, and ping it on a yamux
// stream. Skipped when node or the js packages are not installed.
#include "libp2p/noise/secure.hpp"
#include "libp2p/yamux/session.hpp"

#include "../support/node_process.hpp"
#include "loopback.hpp"

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace vellumark::libp2p {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The js peer's address: master.mjs on free loopback ports, started by the caller.
struct JsPeer {
  std::uint16_t tcp_port = 0;
  std::string peer_id;
};

// Waits for the script's "listening" report; nullopt when it ends or stays silent.
std::optional<JsPeer> wait_listening(testing::NodeProcess& node) {
  // The 30 seconds apply to each line anew, not to the whole wait.
  while (auto line = node.next(std::chrono::seconds(30))) {
    auto* event = line->if_contains("event");
    // Other output is skipped, so only the "listening" line has to carry both fields; `at` throws
    // if one is missing.
    if (!event || *event != "listening") continue;
    return JsPeer{static_cast<std::uint16_t>(line->at("tcp_port").to_number<int>()),
                  std::string(line->at("peer_id").as_string())};
  }
  return std::nullopt;
}

// One read may return fewer bytes than asked for, so this loops until n have arrived. An error
// before that, end of stream included, throws, so a caller does not get a short buffer.
asio::awaitable<Bytes> read_exact(ByteStream& s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(asio::buffer(out.data() + got, n - got));
    if (r.ec) throw boost::system::system_error(r.ec);
    got += r.bytes;
  }
  co_return out;
}

// The varint length counts the trailing newline: "/yamux/1.0.0" has 12 characters, so the message
// is the byte 13 followed by 13 bytes.
Bytes ms_message(std::string_view protocol) {
  Bytes out;
  std::string line = std::string(protocol) + "\n";
  varint::append(out, line.size());
  out.insert(out.end(), line.begin(), line.end());
  return out;
}

// Reads one multistream message byte by byte up to its end, so nothing past it is consumed.
asio::awaitable<std::string> read_ms_message(ByteStream& s) {
  std::uint64_t len = 0;
  // The length comes in groups of 7 bits, lowest first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  for (int shift = 0;; shift += 7) {
    auto b = (co_await read_exact(s, 1))[0];
    len |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    // Checked only when another byte is due, so a fourth byte (shift 21) may end the length but
    // not continue it.
    if (shift > 14) throw std::runtime_error("multistream length too long");
  }
  // The bound is applied before the body buffer is allocated, so the peer's number cannot ask for
  // a large one.
  if (len == 0 || len > 1024) throw std::runtime_error("bad multistream message length");
  auto body = co_await read_exact(s, len);
  co_return std::string(body.begin(), body.end());
}

// The dialer's side of multistream-select for one protocol.
asio::awaitable<bool> select_protocol(ByteStream& s, std::string_view protocol) {
  // Header and protocol go out in one write without waiting, and the two replies are then read in
  // the same order. A failed write or a different reply gives false, while a failed read throws.
  Bytes out = ms_message("/multistream/1.0.0");
  auto p = ms_message(protocol);
  out.insert(out.end(), p.begin(), p.end());
  if ((co_await s.write(asio::buffer(out))).ec) co_return false;
  if (co_await read_ms_message(s) != "/multistream/1.0.0\n") co_return false;
  co_return co_await read_ms_message(s) == std::string(protocol) + "\n";
}

// Holds the session by shared_ptr because it runs detached. It ends when accept_stream yields no
// stream, so the session must be closed for it to finish.
asio::awaitable<void> refuse_inbound(std::shared_ptr<yamux::Session> session) {
  for (;;) {
    auto s = co_await session->accept_stream();
    if (!s) co_return;
    (*s)->close();
  }
}

TEST(JsInterop, NoiseYamuxPingWithJsLibp2p) {
  const std::filesystem::path dir = VK_LOCAL_MASTER_DIR;
  if (auto why = testing::NodeProcess::unavailable(VK_NODE_EXECUTABLE, dir)) GTEST_SKIP() << *why;
  testing::NodeProcess node(VK_NODE_EXECUTABLE, (dir / "master.mjs").string(),
                            {"--port", "0", "--ws-port", "0", "--print-json"});
  auto started = wait_listening(node);
  ASSERT_TRUE(started) << "js peer did not start";
  const JsPeer& peer = *started;
  auto expected = PeerId::from_string(peer.peer_id);
  ASSERT_TRUE(expected);

  // Capturing by reference is fine here: run_test drives the coroutine before it returns, and the
  // lambda itself lives until that call ends.
  test::run_test([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), peer.tcp_port}, asio::use_awaitable);
    sock.set_option(asio::ip::tcp::no_delay(true));
    ByteStreamPtr raw = std::make_unique<test::TcpByteStream>(std::move(sock));

    // This first negotiation is in plain text and must finish before `raw` is moved into the
    // handshake.
    EXPECT_TRUE(co_await select_protocol(*raw, noise::kProtocolId));
    auto key = *Ed25519KeyPair::generate();
    auto secure = co_await noise::secure_outbound(std::move(raw), key, *expected);
    // ASSERT macros use a plain return, which a coroutine does not allow, hence ADD_FAILURE with
    // co_return.
    if (!secure) {
      ADD_FAILURE() << secure.error().chain();
      co_return;
    }
    EXPECT_EQ((*secure)->remote_peer(), *expected);
    // The same negotiation again, now inside the encrypted channel; yamux frames may follow only
    // after it.
    EXPECT_TRUE(co_await select_protocol(**secure, yamux::kProtocolId));

    auto session = yamux::Session::start(std::move(*secure), yamux::Mode::Client);
    asio::co_spawn(ex, refuse_inbound(session), asio::detached);
    auto stream = co_await session->open_stream();
    if (!stream) {
      ADD_FAILURE() << stream.error().chain();
      co_return;
    }
    EXPECT_TRUE(co_await select_protocol(**stream, "/ipfs/ping/1.0.0"));
    std::mt19937 rng(std::random_device{}());
    // Fresh random bytes in each round, so an echo left over from an earlier round would not
    // match.
    for (int round = 0; round < 3; ++round) {
      Bytes payload(32);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      EXPECT_FALSE((co_await (*stream)->write(asio::buffer(payload))).ec);
      EXPECT_EQ(co_await read_exact(**stream, 32), payload) << "round " << round;
    }
    co_await (*stream)->close_write();
    // Destroys the stream object through its owning pointer, after the write side was closed and
    // before the session goes.
    stream->reset();
    session->close();
    co_await session->wait_closed();
  }());
}

}  // namespace
}  // namespace vellumark::libp2p
