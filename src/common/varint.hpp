// Unsigned LEB128 varints: the protobuf form (up to 10 bytes, any encoding accepted) and the
// multiformats unsigned-varint form (at most 9 bytes, minimal encoding only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vellumark::varint {

inline constexpr std::size_t kMaxProtobufBytes = 10;
inline constexpr std::size_t kMaxMultiformatBytes = 9;

inline std::size_t encoded_length(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint at `out` (room for encoded_length(v) bytes); returns bytes written.
inline std::size_t encode_to(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

inline void append(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t tmp[kMaxProtobufBytes];
  std::size_t n = encode_to(v, tmp);
  out.insert(out.end(), tmp, tmp + n);
}

struct Decoded {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class DecodeStatus { Ok, Incomplete, Invalid };

struct DecodeResult {
  DecodeStatus status;
  Decoded decoded{};
};

// Protobuf rules: up to ten bytes; bits past 64 are dropped as protobuf does.
inline DecodeResult decode_protobuf(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxProtobufBytes; ++i) {
    v |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
    if ((in[i] & 0x80) == 0) return {DecodeStatus::Ok, {v, i + 1}};
  }
  return {in.size() < kMaxProtobufBytes ? DecodeStatus::Incomplete : DecodeStatus::Invalid, {}};
}

// Multiformats rules: at most nine bytes (63 bits) and no redundant trailing zero groups.
inline DecodeResult decode_multiformat(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxMultiformatBytes; ++i) {
    v |= static_cast<std::uint64_t>(in[i] & 0x7F) << (7 * i);
    if ((in[i] & 0x80) == 0) {
      if (i > 0 && in[i] == 0) return {DecodeStatus::Invalid, {}};  // not minimal
      return {DecodeStatus::Ok, {v, i + 1}};
    }
  }
  return {in.size() < kMaxMultiformatBytes ? DecodeStatus::Incomplete : DecodeStatus::Invalid, {}};
}

}  // namespace vellumark::varint
