// Length-prefixed frames of the job protocol: a 4-byte big-endian length, then the payload.
// One frame per direction per stream; the codec neither closes the stream nor reads past
// the frame. Works over any Asio AsyncReadStream / AsyncWriteStream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace vellumark::frame {

// Largest payload a reader accepts; a larger announced length fails before any allocation.
inline constexpr std::size_t kMaxFrameLength = 16 * 1024 * 1024;
inline constexpr std::size_t kPrefixLength = 4;
inline constexpr std::size_t kInitialChunk = 64 * 1024;

enum class FrameError {
  TooLarge = 1,       // the peer announced more than the reader's limit
  CannotFrame = 2,    // payload of 2^32 bytes or more
  WriteZero = 3,      // the stream accepted zero bytes of a write
};

const boost::system::error_category& frame_category();

inline boost::system::error_code make_error_code(FrameError e) {
  return {static_cast<int>(e), frame_category()};
}

struct ReadResult {
  boost::system::error_code ec;  // boost::asio::error::eof when the stream ends early
  std::vector<std::uint8_t> payload;
};

inline std::array<std::uint8_t, kPrefixLength> encode_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

inline std::uint32_t decode_prefix(const std::array<std::uint8_t, kPrefixLength>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// Reads one frame. Partial reads are retried; an early end of stream gives asio's eof.
template <class AsyncReadStream>
boost::asio::awaitable<ReadResult> read_frame(AsyncReadStream& stream, std::size_t max_length = kMaxFrameLength) {
  namespace asio = boost::asio;
  ReadResult out;
  std::array<std::uint8_t, kPrefixLength> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out.ec = ec;
    co_return out;
  }
  std::uint32_t length = decode_prefix(prefix);
  if (length > max_length) {
    out.ec = make_error_code(FrameError::TooLarge);
    co_return out;
  }
  // The buffer grows with the data that actually arrives (doubling from 64 KiB), so a peer
  // that announces a large frame and sends little makes us hold little.
  std::vector<std::uint8_t> payload;
  std::size_t have = 0;
  while (have < length) {
    std::size_t want = std::min<std::size_t>(length, std::max<std::size_t>(have * 2, kInitialChunk));
    payload.resize(want);
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(payload.data() + have, want - have),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec2) {
      out.ec = ec2;
      co_return out;
    }
    have = want;
  }
  out.payload = std::move(payload);
  co_return out;
}

// Writes one frame (prefix and payload in one gathered write). Partial writes are retried;
// a write that accepts nothing fails with FrameError::WriteZero.
template <class AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frame(AsyncWriteStream& stream,
                                                              std::span<const std::uint8_t> payload) {
  namespace asio = boost::asio;
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) co_return make_error_code(FrameError::CannotFrame);
  auto prefix = encode_prefix(static_cast<std::uint32_t>(payload.size()));
  std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  if (n != kPrefixLength + payload.size()) co_return make_error_code(FrameError::WriteZero);
  co_return boost::system::error_code{};
}

}  // namespace vellumark::frame

template <>
struct boost::system::is_error_code_enum<vellumark::frame::FrameError> : std::true_type {};
