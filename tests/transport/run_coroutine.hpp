// Runs one coroutine on an io_context until it finishes (other tasks may keep running).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace vellumark::testing {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  // A context that ran out of work stops itself; make it usable again.
  if (io.stopped()) io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  while (!out && !error) {
    if (io.run_one() == 0) io.restart();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace vellumark::testing
