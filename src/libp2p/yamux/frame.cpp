/*
 * Converts a yamux header to and from its wire form: version, type, two bytes of flags, then
 * stream id and length, with numbers in big-endian order. Decoding rejects a wrong version or
 * type; the other fields pass through unchecked.
 */
#include "libp2p/yamux/frame.hpp"

namespace vellumark::libp2p::yamux {

namespace {
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  // Widened before shifting, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  put32(&out[4], h.stream_id);
  put32(&out[8], h.length);
  return out;
}

Result<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> b) {
  if (b[0] != kVersion) return make_error("unsupported yamux version");
  // Checked before the cast below; relies on GoAway being the highest type.
  if (b[1] > static_cast<std::uint8_t>(FrameType::GoAway)) return make_error("unknown yamux frame type");
  Header h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = get32(&b[4]);
  h.length = get32(&b[8]);
  return h;
}

}  // namespace vellumark::libp2p::yamux
