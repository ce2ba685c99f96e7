// A connected TCP socket as a ByteStream.
#pragma once

#include "libp2p/core/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumark::libp2p::transport {

// The transports await Asio's operations as (error_code, results...) instead of exceptions.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override;

  boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf) override;
  boost::asio::awaitable<IoResult> write_gather(std::span<const boost::asio::const_buffer> bufs) override;
  // Sends FIN; reading goes on until the peer closes its side.
  boost::asio::awaitable<boost::system::error_code> close_write() override;
  void close() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vellumark::libp2p::transport
