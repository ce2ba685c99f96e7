// The yamux session driver over loopback TCP.
#include "libp2p/yamux/session.hpp"

#include "loopback.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

namespace vellumark::libp2p::yamux {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::run_test;

// Byte i is i * 13 + seed, plus one more for each 509 bytes passed, cut to eight bits. Without the
// i / 509 term the data would repeat every 256 bytes, and a lost or swapped block of that size
// could go unnoticed. With seed 0, index 509 gives 6617 + 1 = 6618, stored as 218.
Bytes pattern(std::size_t n, int seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + i / 509);
  return b;
}

// Only a clean EOF returns the collected bytes. Any other error throws, so a reset stream can't
// pass for a short but complete one.
asio::awaitable<Bytes> read_to_end(ByteStream& s) {
  Bytes out;
  std::vector<std::uint8_t> buf(10000);
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

asio::awaitable<void> write_all_and_finish(ByteStream& s, const Bytes& data) {
  // Uneven chunks, so writes cross frame and window boundaries.
  std::size_t pos = 0, chunk = 1000;
  while (pos < data.size()) {
    auto len = std::min(chunk, data.size() - pos);
    auto r = co_await s.write(asio::buffer(data.data() + pos, len));
    if (r.ec) throw boost::system::system_error(r.ec);
    pos += len;
    // Lengths run 1000, 3001, 9004, 27013, 81040, 43121 and so on. The + 1 keeps chunk from
    // reaching zero, which would leave pos stuck and the loop endless.
    chunk = chunk * 3 % 100000 + 1;
  }
  // The far side's read loop ends on EOF, so the write side has to be closed once the data is out.
  auto ec = co_await s.close_write();
  if (ec) throw boost::system::system_error(ec);
}

// Takes the stream pointer by value because the coroutine is spawned detached and its frame has to
// keep the stream alive. Each write is awaited before the next read, so a peer that stops reading
// also stops the echo from reading.
asio::awaitable<void> echo(ByteStreamPtr s) {
  std::vector<std::uint8_t> buf(30000);
  for (;;) {
    auto [ec, n] = co_await s->read_some(asio::buffer(buf));
    if (ec == asio::error::eof) break;
    if (ec) co_return;
    auto w = co_await s->write(asio::buffer(buf.data(), n));
    if (w.ec) co_return;
  }
  co_await s->close_write();
}

asio::awaitable<void> echo_server(std::shared_ptr<Session> session) {
  for (;;) {
    auto s = co_await session->accept_stream();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
  }
}

struct Pair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

asio::awaitable<Pair> session_pair(SessionOptions options = {}) {
  auto [a, b] = co_await test::loopback_pair();
  co_return Pair{Session::start(std::move(a), Mode::Client, options), Session::start(std::move(b), Mode::Server, options)};
}

TEST(YamuxSession, ConcurrentStreamsMoveMebibytesBothWays) {
  run_test([]() -> asio::awaitable<void> {
    auto p = co_await session_pair();
    asio::co_spawn(co_await asio::this_coro::executor, echo_server(p.server), asio::detached);

    constexpr int kStreams = 4;
    std::vector<ByteStreamPtr> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await p.client->open_stream();
      EXPECT_TRUE(s);
      streams.push_back(std::move(*s));
    }
    std::vector<Bytes> sent;
    for (int i = 0; i < kStreams; ++i) sent.push_back(pattern(1536 * 1024 + i * 777, i));

    auto ex = co_await asio::this_coro::executor;
    // Sized before the tasks start, since each one assigns to its own slot by index.
    std::vector<Bytes> got(kStreams);
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      // The tasks refer to sent, got, streams and finished in this frame, so the loop below must
      // not end before all four are done. The index is copied because the loop variable moves on.
      asio::co_spawn(ex,
                     [&, i]() -> asio::awaitable<void> {
                       // Both directions run at once. Sending everything first could stall: the
                       // echo blocks on unread replies and stops taking input. The write half
                       // returns void, so the combined result is just the bytes read.
                       auto both = co_await (write_all_and_finish(*streams[i], sent[i]) && read_to_end(*streams[i]));
                       got[i] = std::move(both);
                       ++finished;
                     },
                     asio::detached);
    }
    asio::steady_timer t(ex);
    while (finished < kStreams) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(got[i] == sent[i]) << "stream " << i;
    streams.clear();
    p.client->close();
    co_await p.server->wait_closed();
    co_await p.client->wait_closed();
  }());
}

TEST(YamuxSession, ResetAndHalfCloseReachThePeer) {
  run_test([]() -> asio::awaitable<void> {
    auto p = co_await session_pair();
    auto a = *co_await p.client->open_stream();
    auto b = *co_await p.client->open_stream();
    const Bytes hi{'h', 'i'};
    co_await a->write(asio::buffer(hi));
    co_await b->write(asio::buffer(hi));
    // Streams are matched by order: a was opened and written first, so the first one accepted is
    // taken as its peer.
    auto sa = *co_await p.server->accept_stream();
    auto sb = *co_await p.server->accept_stream();

    // Reset: the peer's pending read fails with connection_reset.
    a->close();
    std::uint8_t buf[8];
    // The two bytes sent before the reset are still expected without an error; only the next read
    // reports it.
    auto r1 = co_await sa->read_some(asio::buffer(buf));
    EXPECT_FALSE(r1.ec);
    auto r2 = co_await sa->read_some(asio::buffer(buf));
    EXPECT_EQ(r2.ec, asio::error::connection_reset);

    // Half-close: the server reads to EOF and still answers.
    co_await b->close_write();
    auto data = co_await read_to_end(*sb);
    EXPECT_EQ(data, hi);
    const Bytes reply{'o', 'k'};
    EXPECT_FALSE((co_await sb->write(asio::buffer(reply))).ec);
    co_await sb->close_write();
    // Closing b's write side leaves its read side open, so the reply arrives here while a further
    // write on b fails.
    EXPECT_EQ(co_await read_to_end(*b), reply);
    EXPECT_EQ((co_await b->write(asio::buffer(reply))).ec, asio::error::broken_pipe);

    a.reset(); b.reset(); sa.reset(); sb.reset();
    p.server->close();
    co_await p.client->wait_closed();
    EXPECT_FALSE(co_await p.client->accept_stream());
    EXPECT_FALSE(co_await p.client->open_stream());
  }());
}

TEST(YamuxSession, GarbageFromThePeerEndsTheSessionWithGoAway) {
  run_test([]() -> asio::awaitable<void> {
    auto [raw, b] = co_await test::loopback_pair();
    auto server = Session::start(std::move(b), Mode::Server);
    const std::uint8_t garbage[] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    co_await raw->write(asio::buffer(garbage));
    co_await server->wait_closed();
    std::uint8_t reply[12];
    auto& sock = static_cast<test::TcpByteStream&>(*raw).socket();
    // Reads exactly 12 bytes, one frame header, where a single read_some might return fewer.
    // as_tuple hands back the error as a value instead of throwing.
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    auto h = decode_header(std::span<const std::uint8_t, 12>(reply, 12));
    // A plain co_return is used because gtest's ASSERT macros contain a return statement, which a
    // coroutine doesn't allow.
    if (!h) {
      ADD_FAILURE() << "no frame header";
      co_return;
    }
    EXPECT_EQ(h->type, FrameType::GoAway);
    // In a GoAway frame the length field carries the reason code, not a payload size.
    EXPECT_EQ(h->length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
  }());
}

TEST(YamuxSession, UnansweredKeepAliveEndsTheSession) {
  run_test([]() -> asio::awaitable<void> {
    // raw stays in scope to the end, so its socket remains open and the session has to end through
    // the missing ping answer, not through EOF.
    auto [raw, b] = co_await test::loopback_pair();
    SessionOptions options;
    options.keepalive_interval = std::chrono::milliseconds(20);
    auto client = Session::start(std::move(b), Mode::Client, options);
    // The raw peer never answers; the second tick finds the first ping unanswered.
    co_await client->wait_closed();
    EXPECT_TRUE(client->is_closed());
  }());
}

}  // namespace
}  // namespace vellumark::libp2p::yamux
