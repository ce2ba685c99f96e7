// A reliable, ordered, bidirectional byte stream: a TCP socket, a WebSocket, a Noise channel,
// a yamux stream or a relayed circuit. Each layer of a connection wraps the one below it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

  // Writes the buffers back to back, as one write() of their concatenation would. This one joins
  // them first; layers that can take the pieces as they are (writev, encrypting from each piece)
  // override it, so a muxer's headers and a caller's payload are never copied together.
  virtual boost::asio::awaitable<IoResult> write_gather(std::span<const boost::asio::const_buffer> bufs);

  // A layer with a send buffer of its own (the Noise channel) may take bytes into it at once,
  // without waiting for the stream below: stage() takes the whole of `bufs` when they add up to
  // at most stage_capacity() (else it takes nothing and returns false), and they go out ahead
  // of the next write, write_gather or close_write, or with flush(). The channel encrypts them
  // as it takes them, so a muxer hands over a caller's payload without copying it first.
  // stage_capacity() is 0 while a write is under way and for layers without such a buffer.
  virtual std::size_t stage_capacity() const { return 0; }
  virtual bool stage(std::span<const boost::asio::const_buffer> /*bufs*/) { return false; }
  virtual boost::asio::awaitable<IoResult> flush() { co_return IoResult{}; }

  // Ends our direction of the stream; reads may go on where the layer supports half-close.
  virtual boost::asio::awaitable<boost::system::error_code> close_write() = 0;

  // Tears the stream down at once (reset); pending operations fail.
  virtual void close() = 0;
};

inline boost::asio::awaitable<IoResult> ByteStream::write_gather(std::span<const boost::asio::const_buffer> bufs) {
  if (bufs.size() == 1) co_return co_await write(bufs.front());
  std::vector<std::uint8_t> joined(boost::asio::buffer_size(bufs));
  boost::asio::buffer_copy(boost::asio::buffer(joined), bufs);
  co_return co_await write(boost::asio::buffer(joined));
}

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace vellumark::libp2p
