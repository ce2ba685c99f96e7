// Test support: a plain Asio TCP socket as a ByteStream, a connected loopback pair, and a
// runner that drives one test coroutine to its end on a single-threaded io_context.
#pragma once

#include "libp2p/core/byte_stream.hpp"

#include "../support/socket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vellumark::test {

namespace asio = boost::asio;
using asio::ip::tcp;

inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopback_sockets() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  co_return std::make_pair(std::move(client), std::move(server));
}

inline asio::awaitable<std::pair<libp2p::ByteStreamPtr, libp2p::ByteStreamPtr>> loopback_pair() {
  auto [a, b] = co_await loopback_sockets();
  co_return std::make_pair(std::make_unique<TcpByteStream>(std::move(a)), std::make_unique<TcpByteStream>(std::move(b)));
}

// Runs `body` and everything it leaves behind; throws if the body throws or never finishes
// (a hang guard, not a speed check).
inline void run_test(asio::awaitable<void> body, std::chrono::seconds guard = std::chrono::seconds(60)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(guard);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test coroutine did not finish");
}

}  // namespace vellumark::test
