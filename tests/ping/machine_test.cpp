// Ping's machines without a socket: the pinger's write, echo check and timing, and the echo
// side's turns, idle limit and ends.
#include "libp2p/core/io_error.hpp"
#include "libp2p/ping/machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace m = vellumark::libp2p::machine;
using vellumark::ErrorKind;
using vellumark::make_error;
using vellumark::libp2p::io_error;
using namespace vellumark::libp2p::ping;
using namespace std::chrono_literals;

// A fixed instant. The machines are handed the time as an argument, so these tests move it by hand
// and never sleep.
const auto t0 = m::Clock::time_point{} + 1h;

// Byte i is first + i, wrapping at 256. Payloads with neighbouring start values therefore differ
// at each position, which makes numbered(2) a wrong echo of numbered(1) from its first byte on.
Payload numbered(std::uint8_t first) {
  Payload p;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(first + i);
  return p;
}

// Feeds `bytes` in pieces of `piece` to a machine that is reading.
template <class M>
void feed(M& machine, const Payload& bytes, std::size_t piece, m::Clock::time_point now = t0) {
  // ASSERT_NE needs a function returning void and leaves just this helper on failure, not the
  // calling test.
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto a = machine.next_action(now);
    auto* read = std::get_if<m::Read>(&a);
    ASSERT_NE(read, nullptr) << "stopped reading at byte " << at;
    // Takes the smallest of the piece size, the room the machine offers and the bytes left. With
    // 32 bytes in pieces of 5 that gives six reads of 5 and a last one of 2.
    const auto n = std::min({piece, read->into.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, read->into.begin());
    machine.on_read(n);
    at += n;
  }
}

TEST(PingExchange, EchoedPayloadGivesTheTimeSinceTheStart) {
  const auto payload = numbered(1);
  PingExchange p(payload, t0, t0 + 10s);
  auto w = p.next_action(t0 + 1ms);
  ASSERT_TRUE(std::holds_alternative<m::Write>(w));
  EXPECT_TRUE(std::ranges::equal(std::get<m::Write>(w).bytes, payload));
  EXPECT_EQ(p.deadline(), t0 + 10s);
  p.on_written();
  feed(p, payload, 5);
  // The result runs from the start passed to the constructor to this call, so it is 40 ms; the
  // write asked for at 1 ms does not restart the clock.
  EXPECT_TRUE(std::holds_alternative<m::Done>(p.next_action(t0 + 40ms)));
  ASSERT_TRUE(p.result() && *p.result());
  EXPECT_EQ(**p.result(), 40ms);
}

TEST(PingExchange, Failures) {
  struct Case {
    const char* name;
    bool wrong_echo;
    // Empty just for the wrong echo. The loop tests wrong_echo first, so the optional is
    // dereferenced where it holds a value.
    std::optional<ErrorKind> error;  // fed while reading the echo
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"wrong echo", true, std::nullopt, ErrorKind::Unspecified, "ping answer does not match"},
      {"deadline", false, ErrorKind::Timeout, ErrorKind::Timeout, "ping timed out"},
      {"reset", false, ErrorKind::Reset, ErrorKind::Reset, "Connection reset by peer"},
      {"end of stream", false, ErrorKind::EndOfStream, ErrorKind::EndOfStream, "stream ended early"},
  };
  for (const auto& c : cases) {
    PingExchange p(numbered(1), t0, t0 + 10s);
    // The returned write is dropped, but the call is needed to bring the machine to the point
    // where on_written() applies.
    p.next_action(t0);
    p.on_written();
    if (c.wrong_echo) {
      feed(p, numbered(2), 32);
    } else if (*c.error == ErrorKind::Timeout) {
      // The machine has to put its own text in place of this one: the expected chain is "ping
      // timed out", not "Operation canceled".
      p.on_error(make_error("Operation canceled").with_kind(ErrorKind::Timeout));
    } else {
      const boost::system::error_code ec = *c.error == ErrorKind::Reset
                                               ? boost::system::error_code(boost::asio::error::connection_reset)
                                               : boost::system::error_code(boost::asio::error::eof);
      p.on_error(io_error(ec));
    }
    EXPECT_TRUE(std::holds_alternative<m::Done>(p.next_action(t0))) << c.name;
    // The outer optional says that the exchange has finished, the inner result whether it
    // succeeded.
    ASSERT_TRUE(p.result() && !*p.result()) << c.name;
    EXPECT_EQ(p.result()->error().kind(), c.kind) << c.name;
    EXPECT_EQ(p.result()->error().chain(), c.text) << c.name;
  }
}

TEST(PingExchange, NoTimeLeftAfterOpeningTheStreamWritesNothing) {
  PingExchange p(numbered(1), t0, t0 + 10s);
  // The deadline itself counts as too late: with now equal to t0 + 10s the first action is Done,
  // not Write.
  EXPECT_TRUE(std::holds_alternative<m::Done>(p.next_action(t0 + 10s)));
  ASSERT_TRUE(p.result() && !*p.result());
  EXPECT_EQ(p.result()->error().kind(), ErrorKind::Timeout);
}

TEST(EchoExchange, EchoesEachPingWithAFreshIdleLimit) {
  EchoExchange e(60s);
  for (int turn = 0; turn < 3; ++turn) {
    // Turns are 100 s apart, longer than the 60 s limit, so a limit kept from an earlier turn
    // would already have run out.
    const auto now = t0 + turn * 100s;
    const auto ping = numbered(static_cast<std::uint8_t>(turn * 10));
    feed(e, ping, 7, now);
    EXPECT_EQ(e.deadline(), now + 60s) << turn;
    auto w = e.next_action(now);
    ASSERT_TRUE(std::holds_alternative<m::Write>(w)) << turn;
    EXPECT_TRUE(std::ranges::equal(std::get<m::Write>(w).bytes, ping));
    EXPECT_EQ(e.deadline(), m::kNoDeadline);  // our write is not bound by the pinger's idle limit
    e.on_written();
  }
}

TEST(EchoExchange, EndsHalfClosingUnlessIdle) {
  struct Case {
    const char* name;
    ErrorKind error;
    bool half_closes;
  };
  for (const auto& c : {Case{"pinger ended", ErrorKind::EndOfStream, true},
                        Case{"pinger reset", ErrorKind::Reset, true},
                        Case{"idle", ErrorKind::Timeout, false}}) {
    EchoExchange e(60s);
    ASSERT_TRUE(std::holds_alternative<m::Read>(e.next_action(t0)));
    e.on_error(make_error("x").with_kind(c.error));
    auto a = e.next_action(t0);
    if (c.half_closes) {
      EXPECT_TRUE(std::holds_alternative<m::CloseWrite>(a)) << c.name;
      // Reports the half-close as completed; Done follows. After an idle timeout Done comes at
      // once, with no CloseWrite before it.
      e.on_written();
      a = e.next_action(t0);
    }
    EXPECT_TRUE(std::holds_alternative<m::Done>(a)) << c.name;
  }
}

}  // namespace
