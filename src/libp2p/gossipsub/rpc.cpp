/*
 * Turns RPCs into length-prefixed frames and a received byte stream back into RPCs. Callers
 * alternate consume(), which stops at the end of one body, and next(), which hands that body over
 * and resets the prefix state. Input left over must be passed to consume() again.
 */
#include "libp2p/gossipsub/rpc.hpp"

#include "common/varint.hpp"

#include <algorithm>

namespace vellumark::libp2p::gossipsub {

namespace {
// A multiformats unsigned varint is at most nine bytes.
constexpr std::size_t kMaxPrefixBytes = 9;
}  // namespace

Bytes encode_frame(const Rpc& rpc) {
  std::size_t len = protobuf::encoded_length(rpc);
  Bytes out;
  out.reserve(varint::encoded_length(len) + len);
  varint::append(out, len);
  protobuf::encode_to(rpc, out);
  return out;
}

Result<std::size_t> FrameDecoder::consume(std::span<const std::uint8_t> bytes) {
  if (failed_) return make_error("frame decoder failed earlier");
  std::size_t used = 0;
  while (used < bytes.size() && !ready_) {
    if (!body_length_) {
      std::uint8_t b = bytes[used++];
      // Nine bytes carry 63 bits, so the shift below never exceeds 56; a tenth byte is refused
      // before it is used.
      if (prefix_bytes_ == kMaxPrefixBytes) {
        failed_ = true;
        return make_error("invalid frame length prefix");
      }
      // Low seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
      prefix_value_ |= static_cast<std::uint64_t>(b & 0x7F) << (7 * prefix_bytes_);
      ++prefix_bytes_;
      if (b & 0x80) continue;
      if (prefix_value_ > max_frame_) {
        failed_ = true;
        return make_error("frame of " + std::to_string(prefix_value_) + " bytes exceeds the limit of " +
                          std::to_string(max_frame_));
      }
      body_length_ = static_cast<std::size_t>(prefix_value_);
      body_.clear();
      body_.reserve(*body_length_);
      // An empty frame has no body bytes to wait for; without this it would complete only when
      // later input arrived.
      if (*body_length_ == 0) ready_ = true;
      continue;
    }
    // Capped at what the body still lacks, so the next frame's bytes stay with the caller.
    std::size_t take = std::min(bytes.size() - used, *body_length_ - body_.size());
    body_.insert(body_.end(), bytes.begin() + used, bytes.begin() + used + take);
    used += take;
    if (body_.size() == *body_length_) ready_ = true;
  }
  return used;
}

std::optional<Bytes> FrameDecoder::next() {
  if (!ready_) return std::nullopt;
  ready_ = false;
  body_length_.reset();
  prefix_value_ = 0;
  prefix_bytes_ = 0;
  return std::exchange(body_, Bytes{});
}

Result<Rpc> decode_rpc(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameSize) return make_error("RPC exceeds the size limit");
  auto rpc = protobuf::decode<Rpc>(body);
  if (!rpc) return rpc.error().context("decode gossipsub RPC");
  return rpc;
}

}  // namespace vellumark::libp2p::gossipsub
