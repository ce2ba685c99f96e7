// Drives a test coroutine to its end on one thread, with a hang guard, and small helpers for
// test coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>

// ASSERT_* returns, which a coroutine cannot: fail by throwing; run_test rethrows.
#define CO_ASSERT(cond)                                                       \
  do {                                                                        \
    if (!(cond)) throw std::runtime_error("assertion failed: " #cond);        \
  } while (0)

namespace vellumark::test {

// Runs `body` and everything it leaves behind on one thread; throws if the body throws or does
// not finish (a hang guard, not a speed check).
inline void run_test(std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> body,
                     std::chrono::seconds guard = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(guard);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test coroutine did not finish");
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace vellumark::test
