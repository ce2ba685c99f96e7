// Length-prefixed frames, sans-I/O: a 4-byte big-endian length, then the payload. One frame per
// direction per stream. frame_codec.cpp drives these over a ByteStream.
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellumark::libp2p::request_response {

// Largest payload a reader accepts; a larger announced length fails before any allocation.
inline constexpr std::size_t kMaxFrameLength = 16 * 1024 * 1024;
inline constexpr std::size_t kFramePrefixLength = 4;
// The payload buffer starts at this size and doubles as data arrives.
inline constexpr std::size_t kFrameInitialChunk = 64 * 1024;

// The length prefix of a payload of `payload_size` bytes; fails at 2^32 bytes or more.
Result<std::array<std::uint8_t, kFramePrefixLength>> encode_frame_prefix(std::size_t payload_size);

// The prefix followed by the payload, ready for one write.
Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload);

// Reads one frame and nothing past it: space() is never larger than what the frame still
// lacks, so the driver cannot take bytes that follow the frame.
class FrameDecoder {
 public:
  enum class State { NeedMore, Done, Failed };

  explicit FrameDecoder(std::size_t max_length = kMaxFrameLength) : max_length_(max_length) {}

  State state() const { return state_; }

  // Where the next bytes go; empty unless NeedMore. The payload buffer grows with the data
  // that actually arrives, so a peer that announces a large frame and sends little makes us
  // hold little.
  std::span<std::uint8_t> space();

  // `n` bytes (at most space().size()) were written to the front of space().
  void advance(std::size_t n);

  // Copies what fits of `bytes` into the frame; returns how many were taken.
  std::size_t receive(std::span<const std::uint8_t> bytes);

  // The payload (valid once Done).
  std::vector<std::uint8_t> take_payload() { return std::move(payload_); }
  // Why decoding failed (valid once Failed).
  const Error& error() const { return error_; }

 private:
  std::size_t max_length_;
  State state_ = State::NeedMore;
  std::array<std::uint8_t, kFramePrefixLength> prefix_{};
  std::size_t prefix_have_ = 0;
  std::uint32_t length_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t have_ = 0;  // payload bytes received
  Error error_;
};

}  // namespace vellumark::libp2p::request_response
