// Starts a detached coroutine; an exception escaping it is logged, never rethrown.
#pragma once

#include "common/exception_text.hpp"
#include "common/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string_view>

namespace vellumark::libp2p {

// Runs the task on the executor and passes an escaping exception to a completion handler, which
// logs it with its text when exception_text yields one. The handler keeps only a view of the
// task's name, so its characters must outlive the task, as a string literal does.
inline void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                           std::string_view what) {
  boost::asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    if (auto text = ::vellumark::exception_text(e)) {
      VK_ERROR("libp2p::swarm", "task failed", ::vellumark::log::kv("task", what), ::vellumark::log::kv("error", *text));
    } else {
      VK_ERROR("libp2p::swarm", "task failed", ::vellumark::log::kv("task", what));
    }
  });
}

}  // namespace vellumark::libp2p
