// A reliable, ordered, bidirectional byte stream: a TCP socket, a WebSocket, a Noise channel,
// a yamux stream or a relayed circuit. Each layer of a connection wraps the one below it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>

namespace vellumark::libp2p {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // Reads at least one byte (or fails; end of stream is boost::asio::error::eof).
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) = 0;

  // Writes the whole buffer (or fails).
  virtual boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf) = 0;

  // Ends our direction of the stream; reads may go on where the layer supports half-close.
  virtual boost::asio::awaitable<boost::system::error_code> close_write() = 0;

  // Tears the stream down at once (reset); pending operations fail.
  virtual void close() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace vellumark::libp2p
