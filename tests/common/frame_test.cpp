// Frame codec over real loopback TCP sockets: exact bytes, reassembly of split reads,
// early end of stream, the length limit and a stream that accepts nothing.
#include "common/frame/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace vellumark::frame;

// A connected pair of loopback sockets.
struct SocketPair {
  asio::io_context io;
  // The sockets are built on `io`, so `io` must stay declared before them: members are constructed
  // in this order and destroyed in reverse.
  tcp::socket a{io}, b{io};
  SocketPair() {
    // Port 0 lets the system pick a free port, which `local_endpoint()` then reports to `a`. The
    // blocking connect can come before the accept on one thread because the listening socket
    // queues the connection.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
    // Without this, small writes could be held back and merged, and the split-arrival test depends
    // on pieces going out separately.
    a.set_option(tcp::no_delay(true));
  }
  // Runs `task` to completion (with a generous guard so a hang fails instead of blocking CI).
  void run(std::function<asio::awaitable<void>()> task) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await task();
      done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Returns as soon as no work is left, so a passing test does not wait 20 seconds. Coroutines
    // spawned on `io` earlier are driven by this same call, and an exception from `task` comes out
    // of it through the completion handler.
    io.run_for(std::chrono::seconds(20));
    // A failed ASSERT leaves only this function, not the calling test, so callers that need a
    // result check it again themselves.
    ASSERT_TRUE(done) << "task did not finish";
  }
};

// Braced temporaries inside a co_await expression trip GCC 12, hence named byte vectors below.
asio::awaitable<void> write_raw(tcp::socket& s, const Bytes& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Yields to the io_context for 2 ms, which gives a waiting reader the chance to consume one piece
// before the next is sent.
asio::awaitable<void> pause(tcp::socket& s) {
  asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(2));
  co_await t.async_wait(asio::use_awaitable);
}

// Ends only when a read reports an error, normally end of stream, so the peer must shut down its
// sending side first. `as_tuple` returns that error as a value where plain `use_awaitable` would
// throw it.
asio::awaitable<Bytes> read_all(tcp::socket& s) {
  Bytes all;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    all.insert(all.end(), buf, buf + n);
    if (ec) co_return all;
  }
}

TEST(Frame, WrittenBytesAreLengthThenPayload) {
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  // The length is four bytes, most significant first: 70000 is 1 * 65536 + 0x11 * 256 + 0x70,
  // hence 0, 1, 0x11, 0x70.
  const Case cases[] = {{0, {0, 0, 0, 0}}, {25, {0, 0, 0, 0x19}}, {70000, {0, 1, 0x11, 0x70}}};
  for (const auto& c : cases) {
    SocketPair p;
    Bytes payload(c.size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    p.run([&]() -> asio::awaitable<void> {
      // Nothing reads until this write has finished, so the whole frame, up to 70004 bytes, has to
      // fit in the socket buffers. The one-mebibyte test runs its reader alongside for that
      // reason.
      auto ec = co_await write_frame(p.a, payload);
      EXPECT_FALSE(ec) << ec.message();
      p.a.shutdown(tcp::socket::shutdown_send);
      Bytes wire = co_await read_all(p.b);
      Bytes expected = c.prefix;
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(wire, expected);
    });
  }
}

TEST(Frame, RoundTripOfOneMebibyteWhileBothSidesRun) {
  SocketPair p;
  Bytes payload(1 << 20);
  // Mixing in the second byte of the index keeps neighbouring 256-byte blocks different: index 0
  // gives 0 and index 256 gives 1, so a shifted block would be noticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  std::optional<ReadResult> got;
  // Only queued here; it starts when `run` drives `io`. As `detached` drops exceptions, a reader
  // that throws shows up as an empty `got`.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await read_frame(p.b); }, asio::detached);
  p.run([&]() -> asio::awaitable<void> {
    auto ec = co_await write_frame(p.a, payload);
    EXPECT_FALSE(ec);
    // A second frame on the same stream stays unread: the reader takes exactly one.
    Bytes extra{9, 9};
    co_await write_raw(p.a, extra);
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec) << got->ec.message();
  EXPECT_EQ(got->payload, payload);
  // Exactly the two extra bytes remain in the socket, which a reader that fetched ahead of its
  // frame would have taken.
  EXPECT_EQ(p.b.available(), 2u);
}

TEST(Frame, SplitArrivalsAreReassembled) {
  SocketPair p;
  Bytes payload(50);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  std::optional<ReadResult> got;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await read_frame(p.b); }, asio::detached);
  p.run([&]() -> asio::awaitable<void> {
    // The first cut falls inside the length itself. The 50 payload bytes then follow as 16 pieces
    // of 3 and a last one of 2, which is why the end of each piece is clamped.
    Bytes first{0}, rest{0, 0, 50};
    co_await write_raw(p.a, first);
    co_await pause(p.a);
    co_await write_raw(p.a, rest);
    for (std::size_t i = 0; i < payload.size(); i += 3) {
      co_await pause(p.a);
      Bytes piece(payload.begin() + i, payload.begin() + std::min(i + 3, payload.size()));
      co_await write_raw(p.a, piece);
    }
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec);
  EXPECT_EQ(got->payload, payload);
}

TEST(Frame, EarlyEndOfStreamAndOversizedLength) {
  struct Case {
    const char* name;
    Bytes sent;  // then the writer closes
    boost::system::error_code expected;
  };
  // In the last two cases no payload is sent before the close, so getting TooLarge and not eof
  // shows that the length is checked before any payload is awaited. 0x01000001 is 16777217, one
  // more than 16 MiB.
  const Case cases[] = {
      {"nothing", {}, asio::error::eof},
      {"2 of 4 length bytes", {0, 0}, asio::error::eof},
      {"3 of 5 payload bytes", {0, 0, 0, 5, 1, 2, 3}, asio::error::eof},
      {"over the limit", {0x01, 0x00, 0x00, 0x01}, make_error_code(FrameError::TooLarge)},
      {"largest possible length", {0xff, 0xff, 0xff, 0xff}, make_error_code(FrameError::TooLarge)},
  };
  for (const auto& c : cases) {
    SocketPair p;
    p.run([&]() -> asio::awaitable<void> {
      co_await write_raw(p.a, c.sent);
      p.a.shutdown(tcp::socket::shutdown_send);
      auto r = co_await read_frame(p.b);
      EXPECT_EQ(r.ec, c.expected) << c.name << ": " << r.ec.message();
      // Bytes of an incomplete payload are not handed out: 1, 2, 3 arrived in the third case, yet
      // the result is empty.
      EXPECT_TRUE(r.payload.empty()) << c.name;
    });
  }
}

TEST(Frame, EmptyFrameAndExactLimit) {
  SocketPair p;
  p.run([&]() -> asio::awaitable<void> {
    Bytes two_frames{0, 0, 0, 0, 0, 0, 0, 3, 7, 8, 9};
    co_await write_raw(p.a, two_frames);
    auto empty = co_await read_frame(p.b);
    EXPECT_FALSE(empty.ec);
    EXPECT_TRUE(empty.payload.empty());
    auto limited = co_await read_frame(p.b, 3);  // a length equal to the limit is accepted
    EXPECT_FALSE(limited.ec);
    Bytes expected{7, 8, 9};
    EXPECT_EQ(limited.payload, expected);
  });
}

// A stream that accepts at most `limit` bytes per write and reports no error.
struct LimitedWriter {
  asio::any_io_executor ex;
  std::size_t limit;
  Bytes written;
  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return ex; }
  // The limit applies to the whole buffer sequence, not to each buffer: with limit 5, buffers of 4
  // and 7 bytes give 4 bytes and then 1. With limit 0 the loop never runs and the call reports
  // success with 0 bytes.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < limit; ++it) {
            const auto* p = static_cast<const std::uint8_t*>(it->data());
            std::size_t take = std::min(it->size(), limit - n);
            written.insert(written.end(), p, p + take);
            n += take;
          }
          // Asio operations must not call their handler from inside the initiating call, so
          // completion is posted. The handler is moved because it may not be copyable.
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token);
  }
};

TEST(Frame, PartialWritesAreRetriedAndZeroWritesFail) {
  struct Case {
    std::size_t limit;
    boost::system::error_code expected;
  };
  // Limits 1 and 3 stop inside the four-byte length, so the retry must resume in the middle of it.
  // Limit 0 makes no progress and has to end in WriteZero, not in endless retries.
  const Case cases[] = {{0, make_error_code(FrameError::WriteZero)}, {1, {}}, {3, {}}, {5, {}}};
  Bytes payload{10, 20, 30, 40, 50, 60, 70};
  Bytes framed{0, 0, 0, 7, 10, 20, 30, 40, 50, 60, 70};
  for (const auto& c : cases) {
    asio::io_context io;
    LimitedWriter w{io.get_executor(), c.limit, {}};
    boost::system::error_code got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await write_frame(w, payload); }, asio::detached);
    io.run();
    EXPECT_EQ(got, c.expected) << c.limit;
    if (!c.expected) {
      EXPECT_EQ(w.written, framed) << c.limit;
    }
  }
}

TEST(Frame, OtherStreamErrorsPassThrough) {
  SocketPair p;
  p.run([&]() -> asio::awaitable<void> {
    // Operations on a closed socket fail with bad_descriptor, and both directions must hand on
    // that very code.
    p.b.close();
    auto r = co_await read_frame(p.b);
    EXPECT_EQ(r.ec, asio::error::bad_descriptor);
    Bytes one{1};
    auto ec = co_await write_frame(p.b, one);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
  });
}

}  // namespace
