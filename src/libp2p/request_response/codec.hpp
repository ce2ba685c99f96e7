// How requests and responses travel on a stream. One request and one response per stream.
// A codec is sans-I/O: it encodes a message into the bytes of one write and hands out a decoder
// that reads one message and nothing past it. The exchange machines (exchange.hpp) drive it;
// read_request() and friends drive it directly on a stream.
#pragma once

#include "common/error.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/request_response/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vellumark::libp2p::request_response {

using Bytes = std::vector<std::uint8_t>;

// Reads one message: the driver writes into space() and reports how much with advance().
// space() is never larger than what the message still lacks.
class Decoder {
 public:
  enum class State { NeedMore, Done, Failed };
  virtual ~Decoder() = default;
  virtual State state() const = 0;
  virtual std::span<std::uint8_t> space() = 0;
  virtual void advance(std::size_t n) = 0;
  virtual Bytes take_message() = 0;       // valid once Done
  virtual const Error& error() const = 0;  // valid once Failed
};

using DecoderPtr = std::unique_ptr<Decoder>;

class Codec {
 public:
  virtual ~Codec() = default;
  virtual Result<Bytes> encode_request(std::span<const std::uint8_t> data) const = 0;
  virtual Result<Bytes> encode_response(std::span<const std::uint8_t> data) const = 0;
  virtual DecoderPtr request_decoder() const = 0;
  virtual DecoderPtr response_decoder() const = 0;

  // The codec driven on a stream: one message read (nothing past it) or written in one write.
  // Failures keep the stream's error code and kind.
  boost::asio::awaitable<Result<Bytes>> read_request(ByteStream& stream) const;
  boost::asio::awaitable<Result<Bytes>> read_response(ByteStream& stream) const;
  boost::asio::awaitable<Result<void>> write_request(ByteStream& stream, std::span<const std::uint8_t> data) const;
  boost::asio::awaitable<Result<void>> write_response(ByteStream& stream, std::span<const std::uint8_t> data) const;
};

using CodecPtr = std::shared_ptr<Codec>;

// Framing by frame.hpp: a 4-byte big-endian length, then the payload;
// payloads above `max_length` are refused before anything is allocated.
CodecPtr make_frame_codec(std::size_t max_length = kMaxFrameLength);

}  // namespace vellumark::libp2p::request_response
