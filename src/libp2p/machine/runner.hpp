// The one runner of the sans-I/O protocol cores (action.hpp): carries out each action on a
// ByteStream, enforces the machine's deadline on the stream operations and hands the events
// to the owner's sink. All timing and error kinds the machines see come from here.
#pragma once

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/io_error.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/machine/action.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

namespace vellumark::libp2p::machine {

namespace detail {

// Resets the stream when the armed time passes, which fails whatever is pending on it. Re-arming
// with another time forgets the earlier one; a timer that already fired stays fired.
class StreamDeadline {
 public:
  StreamDeadline(boost::asio::any_io_executor ex, ByteStream& stream)
      : timer_(std::make_shared<boost::asio::steady_timer>(std::move(ex))), state_(std::make_shared<State>()),
        stream_(&stream) {}
  ~StreamDeadline() { arm(kNoDeadline); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  void arm(Clock::time_point when) {
    if (when == armed_at_) return;
    armed_at_ = when;
    const auto generation = ++state_->generation;
    timer_->cancel();
    if (when == kNoDeadline || state_->fired) return;
    timer_->expires_at(when);
    timer_->async_wait([timer = timer_, state = state_, generation, s = stream_](boost::system::error_code ec) {
      if (ec || state->generation != generation) return;
      state->fired = true;
      s->close();
    });
  }

  // A failure that the deadline caused is a timeout, whatever the stream reported.
  Error failure(Error e) const { return state_->fired ? std::move(e).with_kind(ErrorKind::Timeout) : std::move(e); }

 private:
  struct State {
    std::uint64_t generation = 0;
    bool fired = false;
  };
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
  ByteStream* stream_;
  Clock::time_point armed_at_ = kNoDeadline;
};

}  // namespace detail

// Runs `m` on `stream` until it is Done. `emit(event)` returns an awaitable (an EventSink);
// `wake` ends a WaitUntil early (the owner notifies it when something the machine waits for
// happened). The deadline applies to reads, writes and closes, not to waits and emits.
template <StreamMachine M, class Sink>
boost::asio::awaitable<void> run(M& m, ByteStream& stream, Sink& emit, Notifier* wake = nullptr) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  detail::StreamDeadline deadline(ex, stream);
  for (;;) {
    auto action = m.next_action(Clock::now());
    if (std::holds_alternative<Done>(action)) co_return;
    const bool stream_work = std::holds_alternative<Read>(action) || std::holds_alternative<Write>(action) ||
                             std::holds_alternative<CloseWrite>(action);
    deadline.arm(stream_work ? m.deadline() : kNoDeadline);
    if (auto* r = std::get_if<Read>(&action)) {
      auto got = co_await stream.read_some(asio::buffer(r->into.data(), r->into.size()));
      if (got.ec) {
        m.on_error(deadline.failure(io_error(got.ec)));
      } else if (got.bytes == 0) {
        m.on_error(deadline.failure(make_error("stream ended early").with_kind(ErrorKind::EndOfStream)));
      } else {
        m.on_read(got.bytes);
      }
    } else if (auto* w = std::get_if<Write>(&action)) {
      auto put = co_await stream.write(asio::buffer(w->bytes.data(), w->bytes.size()));
      if (put.ec) {
        m.on_error(deadline.failure(io_error(put.ec)));
      } else {
        m.on_written();
      }
    } else if (std::holds_alternative<CloseWrite>(action)) {
      auto ec = co_await stream.close_write();
      if (ec) {
        m.on_error(deadline.failure(io_error(ec)));
      } else {
        m.on_written();
      }
    } else if (std::holds_alternative<Reset>(action)) {
      stream.close();
    } else if (auto* t = std::get_if<WaitUntil>(&action)) {
      if (wake != nullptr) {
        co_await wake->wait_until(t->when);
      } else {
        asio::steady_timer timer(ex, t->when);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      m.on_wake(Clock::now());
    } else if (auto* e = std::get_if<Emit<typename M::Event>>(&action)) {
      auto op = emit(std::move(e->event));
      co_await std::move(op);
    }
  }
}

// For machines whose outcome is read from them afterwards rather than emitted.
template <StreamMachine M>
boost::asio::awaitable<void> run(M& m, ByteStream& stream) {
  auto ignore = [](typename M::Event) -> boost::asio::awaitable<void> { co_return; };
  auto op = run(m, stream, ignore);
  co_await std::move(op);
}

}  // namespace vellumark::libp2p::machine
