/*
 * Runs the ByteStream operations on an Asio socket and counts the bytes moved in each direction.
 * Results come back as an error code together with a byte count, so a failed write still tells how
 * much was sent.
 */
#include "libp2p/transport/tcp_stream.hpp"

#include "libp2p/transport/traffic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <limits>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
// asio's transfer_all() hands the socket 64 KiB at a time; a whole batch of Noise messages in
// one send costs one system call instead of four or five.
constexpr auto transfer_everything = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
  // The return value is the most the next send may take; 0 ends the write.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
};

TcpStream::~TcpStream() { close(); }

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, use_tuple);
  count_tcp_in(n);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(socket_, buf, transfer_everything, use_tuple);
  count_tcp_out(n);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::write_gather(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(socket_, bufs, transfer_everything, use_tuple);
  count_tcp_out(n);
  co_return IoResult{ec, n};
}

asio::awaitable<boost::system::error_code> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return ec;
}

// May be called repeatedly: the is_open check makes a second close, or the destructor's after an
// explicit one, do nothing.
void TcpStream::close() {
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

}  // namespace vellumark::libp2p::transport
