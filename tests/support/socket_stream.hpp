// A plain Asio TCP socket as a ByteStream, for tests that need a real connection under a layer.
#pragma once

#include "libp2p/core/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace vellumark::test {

// Owns the socket and reports I/O failures as error codes in the result, since as_tuple keeps the
// awaits from throwing them.
class TcpByteStream final : public libp2p::ByteStream {
 public:
  using tcp = boost::asio::ip::tcp;
  explicit TcpByteStream(tcp::socket sock) : sock_(std::move(sock)) {}
  boost::asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  // May return fewer bytes than `buf` holds; the peer's end of stream arrives as the error
  // asio::error::eof.
  boost::asio::awaitable<libp2p::IoResult> read_some(boost::asio::mutable_buffer buf) override {
    auto [ec, n] = co_await sock_.async_read_some(buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return libp2p::IoResult{ec, n};
  }
  // Completes when the whole buffer is sent or an error occurs. Writes must not overlap, or their
  // bytes could interleave.
  boost::asio::awaitable<libp2p::IoResult> write(boost::asio::const_buffer buf) override {
    auto [ec, n] = co_await boost::asio::async_write(sock_, buf, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return libp2p::IoResult{ec, n};
  }
  // Shuts down only the sending direction, so reading can go on.
  boost::asio::awaitable<boost::system::error_code> close_write() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
  }
  void close() override {
    boost::system::error_code ec;
    // Pending operations finish with operation_aborted; the close error itself is dropped.
    sock_.close(ec);
  }
  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
};

}  // namespace vellumark::test
