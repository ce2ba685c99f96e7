// The 12-byte yamux frame header (all fields big-endian).
#pragma once

#include "common/error.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace vellumark::libp2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Data: payload bytes; WindowUpdate: window delta; Ping: opaque value; GoAway: error code.
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
};

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h);
// Fails on an unknown version or frame type.
Result<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace vellumark::libp2p::yamux
