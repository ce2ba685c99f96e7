// The length-prefixed message machines without a socket: what they write, how much they read
// (never past the message), how they end and which failures they keep.
#include "libp2p/core/io_error.hpp"
#include "libp2p/machine/prefixed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace m = vellumark::libp2p::machine;
using vellumark::ErrorKind;
using vellumark::make_error;
using vellumark::Result;
using vellumark::libp2p::io_error;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A fixed instant stands in for the current time, so the machines run without a real clock or any
// waiting.
const auto t0 = m::Clock::time_point{} + 1h;

template <class A, class E>
bool is(const m::Action<E>& a) {
  return std::holds_alternative<A>(a);
}

// Plays the part of the socket: bytes are copied into whatever space() offers and confirmed with
// advance(), until the reader offers no more space or the wire runs out.
TEST(PrefixedReader, ReadsOneMessageAndNothingPastIt) {
  struct Case {
    const char* name;
    Bytes wire;  // what the remote sends (possibly more than one message)
    std::size_t max;
    Bytes message;       // expected; empty with `error` set for a failure
    std::size_t unread;  // wire bytes left for whoever reads next
    std::string error;
    ErrorKind kind = ErrorKind::Unspecified;
  };
  Bytes long_body(300, 0xAB);
  // The length is a varint with the low seven bits first: 300 is 2 * 128 + 44, so the first byte
  // is 44 with the continuation bit (0xAC) and the second is 2.
  Bytes long_wire{0xAC, 0x02};  // 300
  long_wire.insert(long_wire.end(), long_body.begin(), long_body.end());
  long_wire.push_back(0x99);  // the next message's first byte stays unread
  // The case over the limit carries a prefix but no body, so the reader has to refuse on the
  // announced length alone. The last case is nine bytes that all have the continuation bit set, so
  // the number does not end within them.
  const Case cases[] = {
      {"short", {3, 1, 2, 3, 7, 7}, 10, {1, 2, 3}, 2, ""},
      {"two-byte prefix", long_wire, 300, long_body, 1, ""},
      {"empty message", {0, 5}, 10, {}, 1, ""},
      {"over the limit", {0xAC, 0x02}, 299, {}, 0, "message of 300 bytes exceeds the limit of 299",
       ErrorKind::TooLarge},
      {"not minimal", {0x80, 0x00}, 10, {}, 0, "invalid length prefix"},
      {"prefix longer than a varint", Bytes(9, 0x80), 10, {}, 0, "invalid length prefix"},
  };
  for (const auto& c : cases) {
    m::PrefixedReader r(c.max);
    std::size_t at = 0;
    for (auto space = r.space(); !space.empty() && at < c.wire.size(); space = r.space()) {
      // The copy is capped by the space offered, so bytes past the message stay behind only if the
      // reader asks for no more than it still needs. That is what the unread count measures.
      const auto n = std::min(space.size(), c.wire.size() - at);
      std::copy_n(c.wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      r.advance(n);
      at += n;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.done()) << c.name;
      EXPECT_EQ(r.take(), c.message) << c.name;
      EXPECT_EQ(c.wire.size() - at, c.unread) << c.name;
    } else {
      ASSERT_TRUE(r.error()) << c.name;
      EXPECT_EQ(r.error()->chain(), c.error) << c.name;
      EXPECT_EQ(r.error()->kind(), c.kind) << c.name;
    }
    // Finished or failed, the reader must offer no space, or a caller looping on space() would go
    // on reading bytes that belong to the next message.
    EXPECT_TRUE(r.space().empty()) << c.name;
  }
}

// A decoder with a failure on demand: a first byte of 0xFF is refused, other input comes back as
// text, and an empty message gives an empty string.
Result<std::string> as_text(std::span<const std::uint8_t> b) {
  if (!b.empty() && b[0] == 0xFF) return make_error("undecodable");
  return std::string(b.begin(), b.end());
}

// Feeds `wire` to a machine that is reading, a byte at a time where it asks for more.
template <class M>
void feed(M& machine, const Bytes& wire) {
  std::size_t at = 0;
  while (at < wire.size()) {
    auto a = machine.next_action(t0);
    auto* read = std::get_if<m::Read>(&a);
    // Any action other than Read ends the feeding, and the rest of the wire is dropped. A machine
    // that fails early therefore does not hang the test.
    if (read == nullptr) return;
    const auto n = std::min(read->into.size(), wire.size() - at);
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, read->into.begin());
    machine.on_read(n);
    at += n;
  }
}

// Walks the successful order: Write, on_written(), reads until the message is complete,
// CloseWrite, Done. The bytes 9, 9 go out exactly as given, without a length prefix being added.
TEST(ReceiveMessage, SendsTheRequestReadsDecodesThenHalfCloses) {
  m::ReceiveMessage<std::string> x(Bytes{9, 9}, 100, as_text, t0 + 5s);
  EXPECT_EQ(x.deadline(), t0 + 5s);
  auto w = x.next_action(t0);
  ASSERT_TRUE(is<m::Write>(w));
  EXPECT_TRUE(std::ranges::equal(std::get<m::Write>(w).bytes, Bytes{9, 9}));
  x.on_written();
  feed(x, Bytes{2, 'o', 'k'});
  EXPECT_TRUE(is<m::CloseWrite>(x.next_action(t0)));
  // The error arrives in place of on_written() for the half-close. It must not replace the decoded
  // answer, because the exchange has already delivered what the caller wanted.
  x.on_error(io_error(boost::asio::error::connection_reset));  // the answer is in regardless
  EXPECT_TRUE(is<m::Done>(x.next_action(t0)));
  // Two layers are checked: the optional says whether the machine has ended, and the Result inside
  // says whether it succeeded.
  ASSERT_TRUE(x.result() && *x.result());
  EXPECT_EQ(**x.result(), "ok");
}

TEST(ReceiveMessage, Failures) {
  struct Case {
    const char* name;
    Bytes wire;
    std::optional<ErrorKind> error_after;  // fed once the wire is read
    std::string text;
    ErrorKind kind;
  };
  // In the last case 0x7F is a complete one-byte prefix for 127, which is above the limit of 100,
  // so the failure comes before any body byte. In the deadline case nothing arrives and the
  // timeout is handed in as an error, since time stands still at t0.
  const Case cases[] = {
      {"undecodable: no half-close", {1, 0xFF}, std::nullopt, "undecodable", ErrorKind::Unspecified},
      {"ended early", {5, 'a'}, ErrorKind::EndOfStream, "stream ended early", ErrorKind::EndOfStream},
      {"deadline", {}, ErrorKind::Timeout, "Operation canceled", ErrorKind::Timeout},
      {"too large", {0x7F}, std::nullopt, "message of 127 bytes exceeds the limit of 100", ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    m::ReceiveMessage<std::string> x({}, 100, as_text, t0 + 5s);  // nothing to send: reads at once
    ASSERT_TRUE(is<m::Read>(x.next_action(t0))) << c.name;
    feed(x, c.wire);
    if (c.error_after == ErrorKind::EndOfStream) x.on_error(io_error(boost::asio::error::eof));
    if (c.error_after == ErrorKind::Timeout) x.on_error(make_error("Operation canceled").with_kind(ErrorKind::Timeout));
    // Done must follow directly: on a failed exchange the machine does not ask for a CloseWrite
    // first.
    EXPECT_TRUE(is<m::Done>(x.next_action(t0))) << c.name;
    ASSERT_TRUE(x.result() && !*x.result()) << c.name;
    EXPECT_EQ(x.result()->error().chain(), c.text) << c.name;
    EXPECT_EQ(x.result()->error().kind(), c.kind) << c.name;
  }
}

// After its write a sender half-closes and then reads until the remote ends. Failures up to the
// write are reported, whereas what the remote sends afterwards is not treated as one.
TEST(SendMessage, WritesPrefixedHalfClosesAndAwaitsTheEnd) {
  struct Case {
    const char* name;
    std::optional<ErrorKind> write_error;
    std::size_t remote_sends;  // after our half-close, before its end
    bool reported;             // a failure is reported
  };
  const Case cases[] = {
      {"clean", std::nullopt, 0, false},
      {"remote sends a little", std::nullopt, 10, false},
      {"remote keeps sending", std::nullopt, 64 * 1024 + 1, false},
      {"write reset", ErrorKind::Reset, 0, true},
  };
  for (const auto& c : cases) {
    Bytes message(200, 0x11);
    m::SendMessage x(message, t0 + 5s);
    auto w = x.next_action(t0);
    ASSERT_TRUE(is<m::Write>(w)) << c.name;
    // 200 is 1 * 128 + 72, so the varint prefix is 72 with the continuation bit (0xC8) followed by
    // 1.
    Bytes expected{0xC8, 0x01};
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_TRUE(std::ranges::equal(std::get<m::Write>(w).bytes, expected)) << c.name;
    if (c.write_error) {
      x.on_error(io_error(boost::asio::error::connection_reset));
    } else {
      x.on_written();
      EXPECT_TRUE(is<m::CloseWrite>(x.next_action(t0))) << c.name;
      // The half-close is confirmed through on_written() as well, so this second call belongs to
      // CloseWrite and not to the message.
      x.on_written();
      std::size_t sent = 0;
      // Only byte counts are reported and the buffer is left unfilled, because the content does
      // not affect the outcome. The loop also ends if the machine stops asking for reads before
      // the remote has sent its full amount.
      for (auto a = x.next_action(t0); is<m::Read>(a) && sent < c.remote_sends; a = x.next_action(t0)) {
        const auto n = std::min(std::get<m::Read>(a).into.size(), c.remote_sends - sent);
        x.on_read(n);
        sent += n;
      }
      // The end of stream is delivered only if the machine is still waiting for it. Having given
      // up on a remote that keeps sending is accepted too, as long as Done follows without a
      // failure.
      if (is<m::Read>(x.next_action(t0))) x.on_error(io_error(boost::asio::error::eof));
    }
    EXPECT_TRUE(is<m::Done>(x.next_action(t0))) << c.name;
    EXPECT_EQ(x.failure().has_value(), c.reported) << c.name;
    if (c.reported) {
      EXPECT_EQ(x.failure()->kind(), ErrorKind::Reset) << c.name;
    }
  }
}

}  // namespace
