// The one wake-up signal of the stack: wakes every coroutine waiting on it. A notify with no
// waiter is not remembered, so a waiter checks its condition before each wait and again after
// waking; used from one strand, a notify cannot slip between that check and the wait.
// Destroying the notifier wakes its waiters too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace vellumark::libp2p {

class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  // A timer that never expires: cancel() is the signal. Its expiry is never set again, since
  // that would wake the other waiters too.
  explicit Notifier(const boost::asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  boost::asio::any_io_executor get_executor() { return timer_.get_executor(); }

  // Until the next notify() (or until the wait is cancelled).
  boost::asio::awaitable<void> wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Until the next notify() or `deadline`, whichever comes first.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
      co_await wait();
      co_return;
    }
    boost::asio::steady_timer own(timer_.get_executor(), deadline);
    co_await wait_or(own);
  }

  // Until the next notify() or for `period`, whichever ends first.
  boost::asio::awaitable<void> wait_for(Clock::duration period) {
    boost::asio::steady_timer own(timer_.get_executor());
    own.expires_after(period);  // saturates where now + period would overflow
    co_await wait_or(own);
  }

  void notify() { timer_.cancel(); }

 private:
  boost::asio::awaitable<void> wait_or(boost::asio::steady_timer& own) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto signalled = timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto expired = own.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = std::move(signalled) || std::move(expired);
    co_await std::move(first);
  }

  boost::asio::steady_timer timer_;
};

}  // namespace vellumark::libp2p
