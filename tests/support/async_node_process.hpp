// A node script as a child process whose JSON output lines are read asynchronously, so that
// our node keeps running on the same io_context meanwhile.
#pragma once

#include "node_process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

class AsyncNodeProcess {
 public:
  AsyncNodeProcess(boost::asio::any_io_executor ex, std::string node, std::string script,
                   std::vector<std::string> args = {})
      : child_(NodeProcess::spec(std::move(node), std::move(script), std::move(args))), out_(ex) {
    out_.assign(child_.release_stdout());
  }

  AsyncNodeProcess(const AsyncNodeProcess&) = delete;
  AsyncNodeProcess& operator=(const AsyncNodeProcess&) = delete;

  // Writes one line (a newline is added); false when the script no longer reads. Lines are short
  // and the pipe holds 64 KiB, so this does not hold up the io_context.
  bool send_line(std::string_view line) { return child_.write_all(std::string(line) + "\n"); }

  // The next JSON object line; nullopt at the end of output or after `timeout`.
  boost::asio::awaitable<std::optional<boost::json::object>> next(
      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (auto o = json_object_line(line)) co_return o;
        continue;
      }
      if (!out_.is_open()) co_return std::nullopt;
      asio::steady_timer timer(out_.get_executor(), deadline);
      char buf[4096];
      auto op = out_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto result = co_await std::move(op);
      if (result.index() == 1) co_return std::nullopt;  // timed out
      auto [ec, n] = std::get<0>(result);
      if (ec) co_return std::nullopt;
      buffer_.append(buf, n);
    }
  }

  // The next line whose "event" is `event` (others are skipped); nullopt as next() gives it.
  boost::asio::awaitable<std::optional<boost::json::object>> next_event(
      std::string_view event, std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto o = co_await next(deadline - std::chrono::steady_clock::now());
      if (!o) co_return std::nullopt;
      if (auto* e = o->if_contains("event"); e && e->is_string() && e->as_string() == event) co_return o;
    }
  }

 private:
  Child child_;  // destroyed last: the descriptor closes before the child is stopped
  boost::asio::posix::stream_descriptor out_;
  std::string buffer_;
};

}  // namespace vellumark::testing
