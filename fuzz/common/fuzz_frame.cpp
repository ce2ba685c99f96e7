// The frame reader over a stream that hands out the input in pieces whose sizes the input
// chooses: a frame is returned exactly when the input holds one, and otherwise the error is
// end of stream or the length limit.
#include "common/frame/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

namespace asio = boost::asio;

// Borrows the fuzz input without copying it; each read advances data and shrinks size, so the
// object must outlive the read loop.
struct PieceStream {
  asio::any_io_executor ex;
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t piece;  // bytes per read (1..256)

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return ex; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          std::size_t n = 0;
          boost::system::error_code ec;
          if (size == 0) {
            ec = asio::error::eof;
          } else {
            asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
            // The added one keeps reads moving: a piece of 0 gives 1 byte, 255 gives 256.
            n = std::min({first.size(), size, std::size_t{piece} + 1});
            std::memcpy(first.data(), data, n);
            data += n;
            size -= n;
          }
          // Posting keeps the handler from running inside the initiating call, so many tiny reads
          // do not nest on the stack.
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  PieceStream s{io.get_executor(), data + 1, size - 1, data[0]};
  std::optional<vellumark::frame::ReadResult> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await vellumark::frame::read_frame(s); },
                 asio::detached);
  io.run();
  // The detached token drops exceptions, so an empty result means the coroutine threw or never
  // finished.
  if (!got) std::abort();
  const std::uint8_t* in = data + 1;
  std::size_t n = size - 1;
  if (n < 4) {
    if (got->ec != asio::error::eof) std::abort();
    return 0;
  }
  // The length prefix is big-endian: 00 00 01 02 means 258 payload bytes.
  std::uint32_t len = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  // Tested before the available bytes, so an oversized length must give TooLarge even when the
  // body is cut short.
  if (len > vellumark::frame::kMaxFrameLength) {
    if (got->ec != vellumark::frame::make_error_code(vellumark::frame::FrameError::TooLarge)) std::abort();
  } else if (n - 4 < len) {
    if (got->ec != asio::error::eof || !got->payload.empty()) std::abort();
  } else {
    // Bytes after the frame are allowed: with n = 10 and len = 3, the last three go unchecked.
    if (got->ec || got->payload.size() != len) std::abort();
    if (len && std::memcmp(got->payload.data(), in + 4, len) != 0) std::abort();
  }
  return 0;
}
