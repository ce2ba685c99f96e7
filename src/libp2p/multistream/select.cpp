/*
 * Drives the negotiation state machines over a real stream. A loop writes the queued output,
 * checks the outcome, reads a chunk and feeds it back, while a watchdog closes the stream if the
 * deadline passes. The result carries the stream on, wrapped when bytes were read past the
 * agreement. A lazy dialer skips the loop at first: it sends its proposal, and the returned stream
 * runs the same loop when it is first read or confirm() is called.
 */
#include "libp2p/multistream/select.hpp"

#include "libp2p/core/io_error.hpp"
#include "libp2p/multistream/prefixed_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>

namespace vellumark::libp2p::multistream {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadChunk = 2048;

// Closes the stream when the deadline passes, which fails the pending read or write. The
// handler runs on the stream's executor and does nothing once the watchdog is gone.
class Watchdog {
 public:
  Watchdog(ByteStream& stream, std::chrono::steady_clock::duration timeout)
      : timer_(std::make_shared<asio::steady_timer>(stream.get_executor(), timeout)),
        state_(std::make_shared<State>()) {
    // The handler holds shared ownership of the timer and the state, so both outlive the watchdog
    // until it has run. The stream is only a raw pointer, which is why armed is tested before it
    // is used.
    timer_->async_wait([timer = timer_, state = state_, s = &stream](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      s->close();
    });
  }
  ~Watchdog() {
    // Cancelling cannot recall a handler that is already queued with a success code; the cleared
    // flag stops that one from closing the stream after the negotiation is over.
    state_->armed = false;
    timer_->cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
};

Error io_error(std::string_view what, boost::system::error_code ec) {
  auto e = ec == asio::error::eof ? make_error(fmt::format("multistream-select: stream closed while {}", what))
                                  : make_error(fmt::format("multistream-select: {}: {}", what, ec.message()));
  // The original code travels with the error, so LazyDialerStream::confirm can later hand it to
  // readers.
  return std::move(e).with_code(ec).with_kind(io_error_kind(ec));
}

asio::awaitable<Result<void>> flush(ByteStream& stream, Negotiator& n) {
  // The local vector keeps the bytes alive until the write completes, and taking them empties the
  // queue so they are not sent twice.
  auto out = n.take_output();
  if (out.empty()) co_return Result<void>{};
  auto w = co_await stream.write(asio::buffer(out));
  if (w.ec) co_return io_error("writing", w.ec);
  co_return Result<void>{};
}

// Runs the negotiation to its end: writes what the state machine asks, reads what it needs.
asio::awaitable<Result<void>> run(ByteStream& stream, Negotiator& n) {
  std::array<std::uint8_t, kReadChunk> buf;
  for (;;) {
    // Flushing comes before the outcome check because a listener queues its echo in the same step
    // that sets Agreed. Checking first would return without sending that echo, and the dialer
    // would keep waiting.
    if (auto f = co_await flush(stream, n); !f) co_return f.error();
    if (n.outcome() == Outcome::Agreed) co_return Result<void>{};
    if (n.outcome() == Outcome::Failed) co_return n.error();
    auto r = co_await stream.read_some(asio::buffer(buf));
    if (r.ec) co_return io_error("reading", r.ec);
    n.receive(std::span(buf.data(), r.bytes));
  }
}

asio::awaitable<Result<void>> run_with_deadline(ByteStream& stream, Negotiator& n,
                                                std::chrono::steady_clock::duration timeout) {
  Watchdog watchdog(stream, timeout);
  auto r = co_await run(stream, n);
  // A fired watchdog shows up in run as an ordinary I/O error from the closed stream, so the
  // failure is renamed to a timeout here.
  if (!r && watchdog.fired()) co_return make_error("multistream-select: timed out").with_kind(ErrorKind::Timeout);
  co_return r;
}

}  // namespace

asio::awaitable<Result<Negotiated>> select_dialer(ByteStreamPtr stream, std::vector<std::string> protocols,
                                                  DialerOptions options) {
  Dialer dialer(std::move(protocols), options.limits);
  // An empty list or an invalid name fails in the constructor, before anything is written.
  if (dialer.outcome() == Outcome::Failed) co_return dialer.error();
  if (options.lazy && dialer.protocol_count() == 1) {
    if (auto f = co_await flush(*stream, dialer); !f) co_return f.error();
    // Copied before the next statement moves the dialer, since proposed() returns a reference into
    // it.
    std::string protocol = dialer.proposed();
    co_return Negotiated{std::move(protocol), std::make_unique<LazyDialerStream>(std::move(stream), std::move(dialer))};
  }
  if (auto r = co_await run_with_deadline(*stream, dialer, options.timeout); !r) co_return r.error();
  std::string protocol = dialer.protocol();
  co_return Negotiated{std::move(protocol), with_prefix(std::move(stream), dialer.take_leftover())};
}

asio::awaitable<Result<Negotiated>> select_listener(ByteStreamPtr stream, std::vector<std::string> supported,
                                                    ListenerDriverOptions options) {
  Listener listener(std::move(supported), options.listener);
  if (auto r = co_await run_with_deadline(*stream, listener, options.timeout); !r) co_return r.error();
  std::string protocol = listener.protocol();
  co_return Negotiated{std::move(protocol), with_prefix(std::move(stream), listener.take_leftover())};
}

asio::awaitable<Result<void>> LazyDialerStream::confirm() {
  // Once the negotiation is settled or the stream has failed, a repeated call reads nothing and
  // returns the recorded result.
  if (dialer_.outcome() == Outcome::Pending && !io_error_) {
    auto r = co_await run(*inner_, dialer_);
    if (!r) {
      // The fallback code below keeps io_error_ set even if the error carries none; otherwise the
      // guard above would let the next call read again.
      error_ = r.error();
      // The stream failed under the negotiation: later reads fail with the same code.
      if (dialer_.outcome() == Outcome::Pending) io_error_ = r.error().code() ? r.error().code() : asio::error::connection_aborted;
    } else {
      leftover_ = dialer_.take_leftover();
    }
  }
  if (dialer_.outcome() == Outcome::Agreed) co_return Result<void>{};
  co_return error_;
}

asio::awaitable<IoResult> LazyDialerStream::confirm_and_read(asio::mutable_buffer buf) {
  if (dialer_.outcome() != Outcome::Agreed) {
    if (auto r = co_await confirm(); !r) {
      // Tested before the outcome, because a refusal also sets Failed and would otherwise be
      // reported as bad_message.
      if (dialer_.refused()) co_return IoResult{make_error_code(boost::system::errc::protocol_not_supported), 0};
      if (dialer_.outcome() == Outcome::Failed) co_return IoResult{make_error_code(boost::system::errc::bad_message), 0};
      co_return IoResult{io_error_, 0};
    }
  }
  // Bytes that arrived with the confirmation go out before new reads. With 10 left over and a
  // 4-byte buffer, three calls return 4, 4 and 2 bytes.
  if (offset_ < leftover_.size()) {
    std::size_t n = std::min(buf.size(), leftover_.size() - offset_);
    std::memcpy(buf.data(), leftover_.data() + offset_, n);
    offset_ += n;
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<Result<void>> await_confirmation(ByteStream& stream) {
  // The cast sees only the outermost object, so a lazy stream wrapped in another stream counts as
  // already confirmed.
  if (auto* lazy = dynamic_cast<LazyDialerStream*>(&stream)) co_return co_await lazy->confirm();
  co_return Result<void>{};
}

}  // namespace vellumark::libp2p::multistream
