// How requests and responses travel on a stream. One request and one response per stream.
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

class Codec {
 public:
  virtual ~Codec() = default;
  virtual boost::asio::awaitable<Result<Bytes>> read_request(ByteStream& stream) = 0;
  virtual boost::asio::awaitable<Result<Bytes>> read_response(ByteStream& stream) = 0;
  virtual boost::asio::awaitable<Result<void>> write_request(ByteStream& stream, std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<Result<void>> write_response(ByteStream& stream, std::span<const std::uint8_t> data) = 0;
};

using CodecPtr = std::shared_ptr<Codec>;

// Framing by frame.hpp: a 4-byte big-endian length, then the payload;
// payloads above `max_length` are refused before anything is allocated.
CodecPtr make_frame_codec(std::size_t max_length = kMaxFrameLength);

}  // namespace vellumark::libp2p::request_response
