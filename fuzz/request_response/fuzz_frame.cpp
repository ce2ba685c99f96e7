// The job codec's frame reader over a stream that hands out the input in pieces whose sizes
// the input chooses: a frame is returned exactly when the input holds one, and otherwise the
// error is the early end of the stream or the length limit. The decoder fed the whole input
// at once agrees.
#include "libp2p/request_response/codec.hpp"
#include "libp2p/request_response/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

namespace asio = boost::asio;
using namespace vellumark::libp2p;
using namespace vellumark::libp2p::request_response;

// Serves the input from memory, moving data_ and size_ forward, so no read ever waits. It borrows
// the bytes, which must outlive it.
class PieceStream final : public ByteStream {
 public:
  PieceStream(asio::any_io_executor ex, const std::uint8_t* data, std::size_t size, std::uint8_t piece)
      : ex_(std::move(ex)), data_(data), size_(size), piece_(piece) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (size_ == 0) co_return IoResult{asio::error::eof, 0};
    // The added one guarantees progress: piece 0 gives one byte a read. With 10 bytes left and
    // piece 3, reads return 4, 4 and 2 if the buffer has room.
    std::size_t n = std::min({buf.size(), size_, std::size_t{piece_} + 1});
    std::memcpy(buf.data(), data_, n);
    data_ += n;
    size_ -= n;
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> write(asio::const_buffer) override { co_return IoResult{asio::error::broken_pipe, 0}; }
  asio::awaitable<boost::system::error_code> close_write() override { co_return boost::system::error_code{}; }
  void close() override {}

 private:
  asio::any_io_executor ex_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint8_t piece_;  // bytes per read, less one
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  PieceStream s(io.get_executor(), data + 1, size - 1, data[0]);
  std::optional<vellumark::Result<Bytes>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await make_frame_codec()->read_request(s); },
                 asio::detached);
  io.run();
  // detached discards an exception that escapes the coroutine, so an empty result after run() is
  // how that, or a read that never finished, shows up.
  if (!got) std::abort();
  const std::uint8_t* in = data + 1;
  std::size_t n = size - 1;

  FrameDecoder whole;
  std::size_t taken = whole.receive(std::span(in, n));

  // Returning here also keeps the prefix bytes read below, and the subtraction n -
  // kFramePrefixLength, in range.
  if (n < kFramePrefixLength) {
    if (*got || got->error().chain() != "stream ended early") std::abort();
    if (whole.state() != FrameDecoder::State::NeedMore || taken != n) std::abort();
    return 0;
  }
  // Big-endian: 00 00 01 02 gives 258. Widening before the shift keeps a top byte of 128 or more
  // out of int's sign bit.
  std::uint32_t len = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  if (len > kMaxFrameLength) {
    if (*got || got->error().chain() != fmt::format("frame of {} bytes exceeds the limit of {}", len, kMaxFrameLength)) {
      std::abort();
    }
    if (whole.state() != FrameDecoder::State::Failed || whole.error().chain() != got->error().chain()) std::abort();
    // The prefix alone decides the refusal, so no payload byte may be taken.
    if (taken != kFramePrefixLength) std::abort();
  } else if (n - kFramePrefixLength < len) {
    if (*got || got->error().chain() != "stream ended early") std::abort();
    if (whole.state() != FrameDecoder::State::NeedMore || taken != n) std::abort();
  } else {
    if (!*got || (*got)->size() != len) std::abort();
    // An empty vector's data() may be null, which memcmp must not get even for zero bytes.
    if (len && std::memcmp((*got)->data(), in + kFramePrefixLength, len) != 0) std::abort();
    if (whole.state() != FrameDecoder::State::Done || whole.take_payload() != **got) std::abort();
    // Bytes after the frame stay untaken: with a length of 2 and five bytes behind the prefix,
    // three are left.
    if (taken != kFramePrefixLength + len) std::abort();
  }
  return 0;
}
