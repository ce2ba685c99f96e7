#include "libp2p/transport/tcp_stream.hpp"

#include "libp2p/transport/traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

TcpStream::~TcpStream() { close(); }

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, use_tuple);
  count_tcp_in(n);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(socket_, buf, use_tuple);
  count_tcp_out(n);
  co_return IoResult{ec, n};
}

asio::awaitable<boost::system::error_code> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

void TcpStream::close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

}  // namespace vellumark::libp2p::transport
