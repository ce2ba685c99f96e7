// The job protocol's frames: the sans-I/O encoder and decoder, then the codec the
// request-response layer puts on the wire, over real loopback TCP: exact bytes, reassembly of
// split reads, early end of stream, the length limit and streams that fail.
#include "libp2p/request_response/codec.hpp"
#include "libp2p/request_response/frame.hpp"

#include "../support/socket_stream.hpp"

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
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vellumark::Result;
using vellumark::libp2p::ByteStream;
using vellumark::libp2p::IoResult;
using vellumark::test::TcpByteStream;
using namespace vellumark::libp2p::request_response;

// Filling by index gives each test a position-dependent pattern, so a lost, repeated or moved byte
// shows up in the comparison. The generator is a plain function pointer, so only captureless
// lambdas fit.
Bytes numbered(std::size_t size, std::uint8_t (*f)(std::size_t)) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = f(i);
  return b;
}

// The error's text; empty for a success.
template <class T>
std::string error_of(const Result<T>& r) {
  // Mapping success to the empty string lets a table row state success and failure in one column.
  return r ? std::string() : r.error().chain();
}

// ---- sans-I/O -------------------------------------------------------------------------------

TEST(FrameEncoding, PrefixIsTheBigEndianLength) {
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  // 70000 is 1 * 65536 + 0x11 * 256 + 0x70, hence the bytes 0, 1, 0x11, 0x70. The last row is the
  // largest length four bytes can hold.
  const Case cases[] = {{0, {0, 0, 0, 0}}, {25, {0, 0, 0, 0x19}}, {70000, {0, 1, 0x11, 0x70}},
                        {0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff}}};
  for (const auto& c : cases) {
    auto p = encode_frame_prefix(c.size);
    ASSERT_TRUE(p) << c.size;
    EXPECT_EQ(Bytes(p->begin(), p->end()), c.prefix) << c.size;
  }
  // 2^32 is the first size that no longer fits the prefix. It has to be refused, since keeping
  // only the low 32 bits would announce an empty frame.
  auto too_large = encode_frame_prefix(std::size_t{1} << 32);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain(), "payload too large to frame");

  Bytes payload{7, 8, 9};
  Bytes framed{0, 0, 0, 3, 7, 8, 9};
  EXPECT_EQ(encode_frame(payload).value(), framed);
}

TEST(FrameDecoding, FedInPiecesOfEverySize) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t max_length;
    FrameDecoder::State state;
    Bytes payload;      // when Done
    // A count below the input size shows that the decoder left the rest alone: the bytes after a
    // finished frame, or those behind a refused length.
    std::size_t taken;  // bytes consumed of the input
    std::string error;  // when Failed
  };
  const Case cases[] = {
      {"nothing", {}, kMaxFrameLength, FrameDecoder::State::NeedMore, {}, 0, ""},
      {"2 of 4 length bytes", {0, 0}, kMaxFrameLength, FrameDecoder::State::NeedMore, {}, 2, ""},
      {"3 of 5 payload bytes", {0, 0, 0, 5, 1, 2, 3}, kMaxFrameLength, FrameDecoder::State::NeedMore, {}, 7, ""},
      {"empty frame, next frame left", {0, 0, 0, 0, 0, 0, 0, 3}, kMaxFrameLength, FrameDecoder::State::Done, {}, 4, ""},
      {"frame, trailing bytes left", {0, 0, 0, 2, 5, 6, 9, 9}, kMaxFrameLength, FrameDecoder::State::Done, {5, 6}, 6, ""},
      {"length equal to the limit", {0, 0, 0, 3, 7, 8, 9}, 3, FrameDecoder::State::Done, {7, 8, 9}, 7, ""},
      {"over the limit", {0, 0, 0, 4, 7, 8, 9, 10}, 3, FrameDecoder::State::Failed, {}, 4,
       "frame of 4 bytes exceeds the limit of 3"},
      {"over the default limit", {0x01, 0x00, 0x00, 0x01}, kMaxFrameLength, FrameDecoder::State::Failed, {}, 4,
       "frame of 16777217 bytes exceeds the limit of 16777216"},
      {"largest possible length", {0xff, 0xff, 0xff, 0xff, 1}, kMaxFrameLength, FrameDecoder::State::Failed, {}, 4,
       "frame of 4294967295 bytes exceeds the limit of 16777216"},
  };
  for (const auto& c : cases) {
    // Single bytes split everywhere, threes cut the length field and run from it into the payload,
    // and 1000 hands over each input whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      FrameDecoder d(c.max_length);
      std::size_t taken = 0;
      // Feeding goes on after the decoder is done or has failed, so further calls must take
      // nothing. For the row with trailing bytes, pieces of three take 3, 3 and then 0 of the last
      // 2, which makes 6.
      for (std::size_t off = 0; off < c.input.size(); off += piece) {
        auto chunk = std::span(c.input).subspan(off, std::min(piece, c.input.size() - off));
        taken += d.receive(chunk);
      }
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(d.state(), c.state);
      EXPECT_EQ(taken, c.taken);
      if (c.state == FrameDecoder::State::Done) {
        EXPECT_EQ(d.take_payload(), c.payload);
      }
      if (c.state == FrameDecoder::State::Failed) {
        EXPECT_EQ(d.error().chain(), c.error);
      }
      // Free space is offered only while more data is wanted. For a finished frame this runs after
      // take_payload(), so taking the payload must not open the decoder for another frame.
      EXPECT_EQ(d.space().empty(), c.state != FrameDecoder::State::NeedMore);
    }
  }
}

TEST(FrameDecoding, BufferGrowsWithTheDataNotWithTheAnnouncedLength) {
  FrameDecoder d;
  // This length equals the default limit, so it is accepted. One more would fail before any buffer
  // is offered.
  Bytes prefix{0x01, 0x00, 0x00, 0x00};  // 16 MiB announced
  ASSERT_EQ(d.receive(prefix), 4u);
  EXPECT_EQ(d.space().size(), kFrameInitialChunk);
  // The chunk fills the offered space exactly, so each receive() forces the next growth step. Free
  // space is what is held minus what has arrived: 128 - 64 = 64 KiB, then 256 - 128 = 128 KiB.
  Bytes chunk(kFrameInitialChunk, 1);
  ASSERT_EQ(d.receive(chunk), chunk.size());
  EXPECT_EQ(d.space().size(), kFrameInitialChunk);      // now 128 KiB held
  ASSERT_EQ(d.receive(chunk), chunk.size());
  EXPECT_EQ(d.space().size(), 2 * kFrameInitialChunk);  // 256 KiB held for 128 KiB received
}

// ---- the codec on loopback TCP --------------------------------------------------------------

// A connected pair of loopback sockets as ByteStreams.
struct StreamPair {
  asio::io_context io;
  // Optional because the streams can only be built once the constructor has connected their
  // sockets. They are declared after the io_context, so they are destroyed before it.
  std::optional<TcpByteStream> a, b;
  CodecPtr codec = make_frame_codec();
  StreamPair() {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    // The connect below reads the chosen port back.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket sa(io), sb(io);
    // A blocking connect before accept works on one thread, because the kernel completes the
    // handshake for a listening socket.
    sa.connect(acc.local_endpoint());
    acc.accept(sb);
    // Without this the kernel may merge small writes from this side, and the split-arrival test
    // would no longer see separate pieces.
    sa.set_option(tcp::no_delay(true));
    a.emplace(std::move(sa));
    b.emplace(std::move(sb));
  }
  // Runs `task` to completion (with a generous guard so a hang fails instead of blocking CI).
  void run(std::function<asio::awaitable<void>()> task) {
    // Set only after the task returns, which tells a finished task from one cut off by the time
    // limit.
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await task();
      done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // This returns when the io_context has no work left, not as soon as the task ends, so a reader
    // spawned beforehand also gets to finish. An exception from the task is rethrown out of this
    // call.
    io.run_for(std::chrono::seconds(20));
    // A fatal assertion in a helper leaves only the helper; the calling test carries on after
    // run().
    ASSERT_TRUE(done) << "task did not finish";
  }
};

// Braced temporaries inside a co_await expression trip GCC 12, hence named byte vectors below.
asio::awaitable<void> write_raw(TcpByteStream& s, const Bytes& bytes) {
  co_await s.write(asio::buffer(bytes));
}

// Waiting on the stream's own executor lets the reader coroutine run in between, so bytes written
// before and after the pause tend to arrive in separate reads.
asio::awaitable<void> pause(TcpByteStream& s) {
  asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(2));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Bytes> read_all(TcpByteStream& s) {
  Bytes all;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await s.read_some(asio::buffer(buf));
    // Bytes are kept before the error is looked at, so data delivered along with the end of the
    // stream is not lost.
    all.insert(all.end(), buf, buf + r.bytes);
    if (r.ec) co_return all;
  }
}

TEST(FrameCodec, WrittenBytesAreLengthThenPayload) {
  struct Case {
    std::size_t size;
    Bytes prefix;
  };
  const Case cases[] = {{0, {0, 0, 0, 0}}, {25, {0, 0, 0, 0x19}}, {70000, {0, 1, 0x11, 0x70}}};
  for (const auto& c : cases) {
    StreamPair p;
    Bytes payload = numbered(c.size, [](std::size_t i) { return static_cast<std::uint8_t>(i * 7); });
    p.run([&]() -> asio::awaitable<void> {
      auto w = co_await p.codec->write_request(*p.a, payload);
      EXPECT_TRUE(w);
      // read_all() stops only on an error or the end of the stream, so without this half-close it
      // would wait until the guard in run() expires.
      co_await p.a->close_write();
      Bytes wire = co_await read_all(*p.b);
      Bytes expected = c.prefix;
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(wire, expected);
    });
  }
}

TEST(FrameCodec, RoundTripOfOneMebibyteWhileBothSidesRun) {
  StreamPair p;
  // Mixing in the second byte of the index makes neighbouring 256-byte blocks differ: index 0
  // gives 0, index 256 gives 1. A shift by a whole block is therefore noticed.
  Bytes payload = numbered(1 << 20, [](std::size_t i) { return static_cast<std::uint8_t>(i ^ (i >> 8)); });
  std::optional<Result<Bytes>> got;
  // The reader is spawned first because a mebibyte may not fit in the socket buffers. A writer
  // with nobody reading could then stall.
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await p.codec->read_response(*p.b); },
                 asio::detached);
  p.run([&]() -> asio::awaitable<void> {
    auto w = co_await p.codec->write_response(*p.a, payload);
    EXPECT_TRUE(w);
    // A second frame on the same stream stays unread: the reader takes exactly one.
    Bytes extra{9, 9};
    co_await write_raw(*p.a, extra);
  });
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().chain();
  EXPECT_EQ(**got, payload);
  // The two extra bytes must still be in the kernel's receive buffer. A codec that read ahead
  // would have swallowed them.
  EXPECT_EQ(p.b->socket().available(), 2u);
}

TEST(FrameCodec, SplitArrivalsAreReassembled) {
  StreamPair p;
  Bytes payload = numbered(50, [](std::size_t i) { return static_cast<std::uint8_t>(i + 1); });
  std::optional<Result<Bytes>> got;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { got = co_await p.codec->read_request(*p.b); },
                 asio::detached);
  p.run([&]() -> asio::awaitable<void> {
    // The length field itself is split after its first byte; the rest completes the value 50.
    Bytes first{0}, rest{0, 0, 50};
    co_await write_raw(*p.a, first);
    co_await pause(*p.a);
    co_await write_raw(*p.a, rest);
    for (std::size_t i = 0; i < payload.size(); i += 3) {
      co_await pause(*p.a);
      // The bound shortens the last piece: 50 bytes make sixteen pieces of three and one of two.
      Bytes piece(payload.begin() + i, payload.begin() + std::min(i + 3, payload.size()));
      co_await write_raw(*p.a, piece);
    }
  });
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().chain();
  EXPECT_EQ(**got, payload);
}

TEST(FrameCodec, EarlyEndOfStreamAndOversizedLength) {
  struct Case {
    const char* name;
    Bytes sent;  // then the writer closes
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, "stream ended early"},
      {"2 of 4 length bytes", {0, 0}, "stream ended early"},
      {"3 of 5 payload bytes", {0, 0, 0, 5, 1, 2, 3}, "stream ended early"},
      {"over the limit", {0x01, 0x00, 0x00, 0x01}, "frame of 16777217 bytes exceeds the limit of 16777216"},
      {"largest possible length", {0xff, 0xff, 0xff, 0xff}, "frame of 4294967295 bytes exceeds the limit of 16777216"},
  };
  for (const auto& c : cases) {
    StreamPair p;
    p.run([&]() -> asio::awaitable<void> {
      co_await write_raw(*p.a, c.sent);
      // Closing only the write side ends the stream for the reader. The oversized rows carry no
      // payload at all, yet expect the limit error, so the length must be judged before any
      // payload is awaited.
      co_await p.a->close_write();
      auto r = co_await p.codec->read_request(*p.b);
      EXPECT_EQ(error_of(r), c.error) << c.name;
    });
  }
}

TEST(FrameCodec, EmptyFrameAndExactLimit) {
  StreamPair p;
  p.run([&]() -> asio::awaitable<void> {
    // Both frames arrive in one write and are read by two separate codecs. The first must stop
    // after its four bytes, or the second would miss the start of its frame.
    Bytes two_frames{0, 0, 0, 0, 0, 0, 0, 3, 7, 8, 9};
    co_await write_raw(*p.a, two_frames);
    auto empty = co_await p.codec->read_request(*p.b);
    EXPECT_TRUE(empty && empty->empty());
    auto limited = co_await make_frame_codec(3)->read_request(*p.b);  // a length equal to the limit is accepted
    Bytes expected{7, 8, 9};
    EXPECT_TRUE(limited && *limited == expected);
  });
}

// A stream whose writes either fail with `error` or are recorded, one entry per write.
class RecordingStream final : public ByteStream {
 public:
  RecordingStream(asio::any_io_executor ex, boost::system::error_code error) : ex_(std::move(ex)), error_(error) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{asio::error::eof, 0}; }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (error_) co_return IoResult{error_, 0};
    const auto* data = static_cast<const std::uint8_t*>(buf.data());
    // The bytes are copied because the buffer only refers to the caller's memory, which may be
    // gone when the test looks at the record.
    writes.emplace_back(data, data + buf.size());
    co_return IoResult{{}, buf.size()};
  }
  asio::awaitable<boost::system::error_code> close_write() override { co_return boost::system::error_code{}; }
  void close() override {}
  std::vector<Bytes> writes;

 private:
  asio::any_io_executor ex_;
  boost::system::error_code error_;
};

TEST(FrameCodec, FrameGoesOutInOneWriteAndWriteErrorsPassThrough) {
  struct Case {
    boost::system::error_code error;
    std::string text;  // empty: the write succeeds
  };
  // An end-of-stream error from a write gets the same text as an early end while reading; the
  // broken pipe keeps the system's own message.
  const Case cases[] = {{{}, ""},
                        {asio::error::broken_pipe, "Broken pipe"},
                        {asio::error::eof, "stream ended early"}};
  Bytes payload{10, 20, 30, 40, 50, 60, 70};
  Bytes framed{0, 0, 0, 7, 10, 20, 30, 40, 50, 60, 70};
  for (const auto& c : cases) {
    asio::io_context io;
    RecordingStream s(io.get_executor(), c.error);
    std::optional<Result<void>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await make_frame_codec()->write_request(s, payload); },
                   asio::detached);
    // No guard is needed here: the stream completes each call at once, so run() returns as soon as
    // the coroutine is through.
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(error_of(*got), c.text);
    if (c.text.empty()) {
      // A single entry shows that prefix and payload were joined before writing, not sent as two
      // writes.
      ASSERT_EQ(s.writes.size(), 1u);
      EXPECT_EQ(s.writes[0], framed);
    }
  }
}

TEST(FrameCodec, OtherStreamErrorsPassThrough) {
  StreamPair p;
  p.run([&]() -> asio::awaitable<void> {
    // Closing our own end makes later calls fail on the descriptor. This must stay distinct from
    // the early end of stream that a closing peer causes.
    p.b->close();
    auto r = co_await p.codec->read_request(*p.b);
    EXPECT_EQ(error_of(r), "Bad file descriptor");
    Bytes one{1};
    auto w = co_await p.codec->write_response(*p.b, one);
    EXPECT_EQ(error_of(w), "Bad file descriptor");
  });
}

}  // namespace
