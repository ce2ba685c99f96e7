// The request-response exchange machines without a socket: bytes, errors and time are fed in,
// the actions they answer with are checked. Then the shared runner on loopback TCP: it carries
// the actions out and turns a passed deadline into ErrorKind::Timeout.
#include "libp2p/core/io_error.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/request_response/exchange.hpp"

#include "../support/socket_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
namespace m = vellumark::libp2p::machine;
using asio::ip::tcp;
using vellumark::Error;
using vellumark::ErrorKind;
using vellumark::make_error;
using vellumark::PeerId;
using vellumark::libp2p::io_error;
using vellumark::test::TcpByteStream;
using namespace vellumark::libp2p::request_response;
using namespace std::chrono_literals;

// A made-up instant. The machines take the current time as an argument, so these tests move time
// by passing a later value and never sleep.
const auto t0 = m::Clock::time_point{} + 1h;
const auto kDeadline = t0 + 30s;

// Expected frames come from the library's own encoder, so comparisons with them check order and
// content but not the layout. The raw length headers in the oversized tests pin that down.
Bytes frame_of(const Bytes& payload) { return *encode_frame(payload); }

// Builds the error a stream would report for each kind. Timeout takes the last line, and its text
// appears in no expected result because the machines put their own wording in its place.
Error failure_of(ErrorKind kind) {
  if (kind == ErrorKind::EndOfStream) return io_error(asio::error::eof);
  if (kind == ErrorKind::Reset) return io_error(asio::error::connection_reset);
  if (kind == ErrorKind::ConnectionClosed) return io_error(asio::error::connection_aborted);
  return make_error("deadline passed").with_kind(kind);
}

// Feeds `bytes` to a machine that is reading, in pieces of at most `piece` bytes.
template <class M>
void feed(M& machine, const Bytes& bytes, std::size_t piece = 3) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The Read action names the buffer to fill, so a new action has to be fetched before every
    // on_read.
    auto a = machine.next_action(t0);
    auto* read = std::get_if<m::Read>(&a);
    // ASSERT leaves only this helper, not the calling test, which goes on with its own checks
    // after the failure is recorded.
    ASSERT_NE(read, nullptr) << "machine stopped reading at byte " << at;
    // With the default piece of 3, the four-byte length header arrives in two reads, so every fed
    // frame also tests that a split header is put together again.
    const auto n = std::min({piece, read->into.size(), bytes.size() - at});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, read->into.begin());
    machine.on_read(n);
    at += n;
  }
}

template <class A>
bool is(const m::Action<Event>& a) {
  return std::holds_alternative<A>(a);
}

// The 7 is the connection and the 42 the request id. Events must carry both back, as
// got.connection and got.request_id check below.
const ExchangeIds kIds{PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value(), 7, 42};
const auto codec = make_frame_codec(1024);

// ---- outbound -------------------------------------------------------------------------------

TEST(OutboundExchange, WritesHalfClosesReadsEmitsThenAwaitsTheEnd) {
  // Walks the whole successful path. Each action has to be acknowledged before the next one is
  // due, and on_written answers the half-close as well as the write.
  Bytes request{1, 2, 3}, response{9, 8, 7, 6, 5};
  OutboundExchange x(kIds, *codec, request, kDeadline);
  EXPECT_EQ(x.deadline(), kDeadline);
  auto a = x.next_action(t0);
  ASSERT_TRUE(is<m::Write>(a));
  auto w = std::get<m::Write>(a).bytes;
  EXPECT_EQ(Bytes(w.begin(), w.end()), frame_of(request));
  x.on_written();
  EXPECT_TRUE(is<m::CloseWrite>(x.next_action(t0)));
  x.on_written();
  feed(x, frame_of(response));
  auto e = x.next_action(t0);
  ASSERT_TRUE(is<m::Emit<Event>>(e));
  // This is a reference into e, so e must stay alive while got is used.
  auto& got = std::get<Response>(std::get<m::Emit<Event>>(e).event);
  EXPECT_EQ(got.response, response);
  EXPECT_EQ(got.request_id, 42u);
  EXPECT_EQ(got.connection, 7u);
  // The wait for the responder's end is counted from when the response was handed over.
  const auto later = t0 + 5s;
  // After the response the machine keeps reading, now only to see the stream end. The deadline
  // moves with it, from the request's own to kResponseEndWait after the time passed in here.
  EXPECT_TRUE(is<m::Read>(x.next_action(later)));
  EXPECT_EQ(x.deadline(), later + kResponseEndWait);
  // End of stream is a success at this point, as the response has been handed over. The same error
  // before a full response is a failure, as the next test shows.
  x.on_error(failure_of(ErrorKind::EndOfStream));
  EXPECT_TRUE(is<m::Done>(x.next_action(later)));
  EXPECT_FALSE(x.failure());
}

TEST(OutboundExchange, FailuresKeepTheirKind) {
  struct Case {
    const char* name;
    bool at_write;  // else while reading the response
    ErrorKind kind;
    OutboundFailureKind reported;
    std::string text;
  };
  // The reset and abort texts are the system's own messages for those codes, so they hold only
  // where the platform uses this wording. The timeout and early-end texts come from the library.
  const Case cases[] = {
      {"write reset", true, ErrorKind::Reset, OutboundFailureKind::Io, "Connection reset by peer"},
      {"write timeout", true, ErrorKind::Timeout, OutboundFailureKind::Timeout, "request timed out"},
      {"read end of stream", false, ErrorKind::EndOfStream, OutboundFailureKind::Io, "stream ended early"},
      {"read connection gone", false, ErrorKind::ConnectionClosed, OutboundFailureKind::ConnectionClosed,
       "Software caused connection abort"},
      {"read timeout", false, ErrorKind::Timeout, OutboundFailureKind::Timeout, "request timed out"},
  };
  for (const auto& c : cases) {
    OutboundExchange x(kIds, *codec, Bytes{1}, kDeadline);
    // The returned action is not needed, but the call is: it brings the machine to the write that
    // on_written or on_error then answers.
    x.next_action(t0);
    if (!c.at_write) {
      x.on_written();
      x.next_action(t0);
      x.on_error(failure_of(ErrorKind::Reset));  // a failed half-close does not end the exchange
      // Two of the four header bytes leave the machine in the middle of a frame, so the error that
      // follows cuts a response short.
      feed(x, Bytes{0, 0});
      ASSERT_TRUE(is<m::Read>(x.next_action(t0))) << c.name;
    }
    x.on_error(failure_of(c.kind));
    EXPECT_TRUE(is<m::Done>(x.next_action(t0))) << c.name;
    ASSERT_TRUE(x.failure()) << c.name;
    EXPECT_EQ(outbound_failure_kind(*x.failure()), c.reported) << c.name;
    EXPECT_EQ(x.failure()->chain(), c.text) << c.name;
  }
}

TEST(OutboundExchange, OversizedResponseIsAnIoFailure) {
  OutboundExchange big(kIds, *codec, Bytes{1}, kDeadline);
  big.next_action(t0);
  big.on_written();
  big.next_action(t0);
  big.on_written();
  // The header reads 4 * 256 + 1 = 1025. The machine must give up on the announced length alone,
  // without waiting for or storing the payload.
  feed(big, Bytes{0, 0, 4, 1});  // 1025 bytes announced, the limit is 1024
  EXPECT_TRUE(is<m::Done>(big.next_action(t0)));
  ASSERT_TRUE(big.failure());
  // The error keeps its precise kind, while outbound_failure_kind reports it to the user as the
  // broader Io.
  EXPECT_EQ(big.failure()->kind(), ErrorKind::TooLarge);
  EXPECT_EQ(outbound_failure_kind(*big.failure()), OutboundFailureKind::Io);
}

// ---- inbound --------------------------------------------------------------------------------

struct Inbound {
  // Declared first because the slot needs its executor, and so destroyed last. It is never run:
  // these tests drive the machine by hand.
  asio::io_context io;
  std::shared_ptr<detail::InboundSlot> slot = std::make_shared<detail::InboundSlot>(io.get_executor());
  InboundExchange x{kIds, *codec, slot, kDeadline};

  // Reads the request and returns the Request event.
  Request read(const Bytes& request) {
    feed(x, frame_of(request));
    auto a = x.next_action(t0);
    // EXPECT is used because the ASSERT macros cannot return from a function that has a result.
    EXPECT_TRUE(is<m::Emit<Event>>(a));
    // The event is moved out, and the response channel with it. The caller must hold on to the
    // Request for as long as it wants the exchange to wait, since dropping an unanswered channel
    // counts as giving no response.
    return std::move(std::get<Request>(std::get<m::Emit<Event>>(a).event));
  }
  // Takes the machine's last two actions, the failure event and then Done, so it can be called
  // once per exchange. The time matters for the deadline case, which has to stay at or past the
  // deadline.
  InboundFailure failure(m::Clock::time_point now = t0) {
    auto a = x.next_action(now);
    EXPECT_TRUE(is<m::Emit<Event>>(a));
    auto f = std::get<InboundFailure>(std::get<m::Emit<Event>>(a).event);
    EXPECT_TRUE(is<m::Done>(x.next_action(now)));
    return f;
  }
};

TEST(InboundExchange, ReadsEmitsWaitsWritesAndReportsTheResponseSent) {
  Inbound in;
  auto req = in.read(Bytes{4, 5});
  EXPECT_EQ(req.request, (Bytes{4, 5}));
  EXPECT_TRUE(req.channel.is_open());
  auto wait = in.x.next_action(t0);
  ASSERT_TRUE(is<m::WaitUntil>(wait));
  EXPECT_EQ(std::get<m::WaitUntil>(wait).when, kDeadline);
  // Being woken proves nothing by itself. The machine looks at the slot again and, finding no
  // answer, goes back to waiting.
  in.x.on_wake(t0 + 1s);  // woken with nothing answered: waits again
  EXPECT_TRUE(is<m::WaitUntil>(in.x.next_action(t0 + 1s)));
  // The answer is put straight into the slot that the machine and the channel share. That is why
  // the channel no longer reports open further down, although it was never used.
  in.slot->answered = true;
  in.slot->response = Bytes{6};
  auto w = in.x.next_action(t0 + 2s);
  ASSERT_TRUE(is<m::Write>(w));
  auto bytes = std::get<m::Write>(w).bytes;
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), frame_of(Bytes{6}));
  EXPECT_FALSE(req.channel.is_open());
  in.x.on_written();
  EXPECT_TRUE(is<m::CloseWrite>(in.x.next_action(t0)));
  in.x.on_written();
  EXPECT_TRUE(is<m::Read>(in.x.next_action(t0)));
  in.x.on_error(failure_of(ErrorKind::Reset));  // the response is out whatever the requester does now
  auto sent = in.x.next_action(t0);
  ASSERT_TRUE(is<m::Emit<Event>>(sent));
  EXPECT_TRUE(std::holds_alternative<ResponseSent>(std::get<m::Emit<Event>>(sent).event));
  EXPECT_TRUE(is<m::Done>(in.x.next_action(t0)));
}

TEST(InboundExchange, NoAnswerResetsTheStreamThenReports) {
  struct Case {
    const char* name;
    bool drop_channel;
    InboundFailureKind kind;
  };
  for (const auto& c : {Case{"dropped", true, InboundFailureKind::ResponseOmission},
                        Case{"deadline", false, InboundFailureKind::Timeout}}) {
    Inbound in;
    std::optional<Request> req = in.read(Bytes{1});
    // Destroying the Request drops its channel unanswered, which the machine must notice before
    // the deadline. In the other case req stays alive, so that only the time can end the wait.
    if (c.drop_channel) req.reset();
    // The time passed is exactly the deadline, so reaching it already counts as a timeout.
    const auto now = c.drop_channel ? t0 : kDeadline;
    // The reset comes before the event, so the requester is told without waiting for the local
    // report to be handled.
    EXPECT_TRUE(is<m::Reset>(in.x.next_action(now))) << c.name;
    auto f = in.failure(now);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.request_id, 42u);
  }
}

TEST(InboundExchange, ReadAndWriteFailuresKeepTheirKind) {
  struct Case {
    const char* name;
    bool at_write;
    ErrorKind kind;
    InboundFailureKind reported;
    std::string text;
  };
  const Case cases[] = {
      {"read end", false, ErrorKind::EndOfStream, InboundFailureKind::Io, "stream ended early"},
      {"read reset", false, ErrorKind::Reset, InboundFailureKind::Io, "Connection reset by peer"},
      {"read gone", false, ErrorKind::ConnectionClosed, InboundFailureKind::ConnectionClosed,
       "Software caused connection abort"},
      {"read timeout", false, ErrorKind::Timeout, InboundFailureKind::Timeout, "timed out reading the request"},
      {"write reset", true, ErrorKind::Reset, InboundFailureKind::Io, "Connection reset by peer"},
      {"write timeout", true, ErrorKind::Timeout, InboundFailureKind::Timeout, "timed out writing the response"},
  };
  for (const auto& c : cases) {
    Inbound in;
    if (c.at_write) {
      // req ends with this block, before the error is fed in. By then the slot is answered, so
      // losing the channel must not turn the write error into ResponseOmission.
      auto req = in.read(Bytes{1});
      in.slot->answered = true;
      in.slot->response = Bytes{2};
      ASSERT_TRUE(is<m::Write>(in.x.next_action(t0))) << c.name;
    } else {
      feed(in.x, Bytes{0, 0});
    }
    in.x.on_error(failure_of(c.kind));
    // The failure event follows at once here, with no Reset action before it, unlike when the
    // application gives no answer.
    auto f = in.failure();
    EXPECT_EQ(f.kind, c.reported) << c.name;
    EXPECT_EQ(f.error, c.text) << c.name;
  }
}

TEST(InboundExchange, OversizedRequestIsAnIoFailure) {
  Inbound in;
  feed(in.x, Bytes{0, 0, 4, 1});
  auto f = in.failure();
  EXPECT_EQ(f.kind, InboundFailureKind::Io);
  EXPECT_EQ(f.error, "frame of 1025 bytes exceeds the limit of 1024");
}

// ---- refusal --------------------------------------------------------------------------------

TEST(InboundRefusal, WritesTheRefusalUnreadAndLingersOnlyForARequesterThatKeepsSending) {
  struct Case {
    const char* name;
    std::size_t requester_sends;  // before its end of stream
    ErrorKind end;
    bool lingers;
  };
  // Only a small request with a clean end finishes straight away. After a reset, or once more than
  // kRefusedRequestDrainBytes have come in, the machine waits first.
  const Case cases[] = {
      {"small request, clean end", 100, ErrorKind::EndOfStream, false},
      {"reset after a small request", 100, ErrorKind::Reset, true},
      {"keeps sending", kRefusedRequestDrainBytes + 1, ErrorKind::EndOfStream, true},
  };
  for (const auto& c : cases) {
    InboundRefusal r(*codec, Bytes{0xEE}, kDeadline);
    auto w = r.next_action(t0);
    ASSERT_TRUE(is<m::Write>(w)) << c.name;
    auto bytes = std::get<m::Write>(w).bytes;
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), frame_of(Bytes{0xEE}));
    r.on_written();
    EXPECT_TRUE(is<m::CloseWrite>(r.next_action(t0)));
    r.on_written();
    std::size_t sent = 0;
    while (sent < c.requester_sends) {
      auto a = r.next_action(t0);
      if (!is<m::Read>(a)) break;
      const auto n = std::min(std::get<m::Read>(a).into.size(), c.requester_sends - sent);
      // The buffer is left unfilled, because the machine counts and discards what arrives and
      // never parses it.
      r.on_read(n);
      sent += n;
    }
    // In the last case the machine must have stopped reading by itself. If it still read here, the
    // clean end would let it finish without lingering and the case would fail.
    if (is<m::Read>(r.next_action(t0))) r.on_error(failure_of(c.end));
    auto a = r.next_action(t0);
    if (c.lingers) {
      ASSERT_TRUE(is<m::WaitUntil>(a)) << c.name;
      EXPECT_EQ(std::get<m::WaitUntil>(a).when, t0 + kRefusedStreamLinger);
      r.on_wake(t0 + kRefusedStreamLinger);
      a = r.next_action(t0 + kRefusedStreamLinger);
    }
    EXPECT_TRUE(is<m::Done>(a)) << c.name;
  }
}

// ---- the runner on loopback TCP -------------------------------------------------------------

struct Pair {
  // The sockets use this context, so it is declared before them and destroyed after them.
  asio::io_context io;
  std::optional<TcpByteStream> a, b;
  Pair() {
    // Port 0 lets the system choose a free port, which local_endpoint then gives to the other
    // side. The blocking connect returns before accept is called because the listening socket's
    // queue completes the handshake.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket sa(io), sb(io);
    sa.connect(acc.local_endpoint());
    acc.accept(sb);
    a.emplace(std::move(sa));
    b.emplace(std::move(sb));
  }
};

TEST(MachineRunner, CarriesTheExchangeOutOverAStream) {
  Pair p;
  std::vector<Event> at_requester, at_responder;
  auto slot = std::make_shared<detail::InboundSlot>(p.io.get_executor());
  // The runner waits in real time, so deadlines here come from the real clock and not from t0.
  OutboundExchange out(kIds, *codec, Bytes{1, 2, 3}, m::Clock::now() + 10s);
  InboundExchange in(kIds, *codec, slot, m::Clock::now() + 10s);
  // A lambda coroutine uses its captures through the lambda object, so both sinks are named locals
  // that outlive run_for.
  auto requester_sink = [&](Event e) -> asio::awaitable<void> {
    at_requester.push_back(std::move(e));
    co_return;
  };
  auto responder_sink = [&](Event e) -> asio::awaitable<void> {
    if (auto* r = std::get_if<Request>(&e)) {
      // Answer the way RequestResponse::respond does.
      slot->answered = true;
      // The request is copied before the event is moved away below. Both fields are set before the
      // notification, so whoever wakes finds a complete answer.
      slot->response = r->request;
      std::reverse(slot->response->begin(), slot->response->end());
      slot->wake.notify();
    }
    at_responder.push_back(std::move(e));
    co_return;
  };
  asio::co_spawn(p.io, m::run(out, *p.a, requester_sink), asio::detached);
  // The responder's runner also gets the slot's notifier, so that an answer can end its wait ahead
  // of the deadline. The requester has nothing local to wait for.
  asio::co_spawn(p.io, m::run(in, *p.b, responder_sink, &slot->wake), asio::detached);
  p.io.run_for(5s);
  ASSERT_EQ(at_requester.size(), 1u);
  EXPECT_EQ(std::get<Response>(at_requester[0]).response, (Bytes{3, 2, 1}));
  EXPECT_FALSE(out.failure());
  // The request and then ResponseSent. The second event shows that the responder also saw the
  // exchange through to its end.
  ASSERT_EQ(at_responder.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ResponseSent>(at_responder[1]));
}

TEST(MachineRunner, APassedDeadlineResetsTheStreamAndFailsWithTimeout) {
  Pair p;  // the responder never answers
  // The single byte fits in the socket buffers, so the write succeeds with nobody reading, and the
  // deadline passes while the machine waits for the response.
  OutboundExchange out(kIds, *codec, Bytes{1}, m::Clock::now() + 50ms);
  auto sink = [](Event) -> asio::awaitable<void> { co_return; };
  bool done = false;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    co_await m::run(out, *p.a, sink);
    // Reached only when run returns by itself. Without this flag, a runner that hung until run_for
    // gave up would look much the same as one that had finished.
    done = true;
  }, asio::detached);
  p.io.run_for(5s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(out.failure());
  EXPECT_EQ(out.failure()->kind(), ErrorKind::Timeout);
  EXPECT_EQ(outbound_failure_kind(*out.failure()), OutboundFailureKind::Timeout);
}

TEST(IoErrorKind, StreamCodesMapToKinds) {
  namespace errc = boost::system::errc;
  // broken_pipe stands for codes without a kind of their own: they become Unspecified, but the
  // original code is still there for callers to inspect.
  const std::pair<boost::system::error_code, ErrorKind> cases[] = {
      {asio::error::eof, ErrorKind::EndOfStream},
      {asio::error::connection_reset, ErrorKind::Reset},
      {asio::error::connection_aborted, ErrorKind::ConnectionClosed},
      {asio::error::timed_out, ErrorKind::Timeout},
      {asio::error::message_size, ErrorKind::TooLarge},
      {errc::make_error_code(errc::protocol_not_supported), ErrorKind::ProtocolNotSupported},
      {asio::error::broken_pipe, ErrorKind::Unspecified},
  };
  for (const auto& [ec, kind] : cases) {
    auto e = io_error(ec);
    EXPECT_EQ(e.kind(), kind) << ec.message();
    EXPECT_EQ(e.code(), ec);
    // Context wraps the text; the kind and the code stay.
    auto wrapped = e.context("open stream");
    EXPECT_EQ(wrapped.kind(), kind);
    EXPECT_EQ(wrapped.code(), ec);
  }
}

}  // namespace
