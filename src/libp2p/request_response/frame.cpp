/*
 * Builds and parses a single length-prefixed frame without doing any I/O. The encoders put four
 * big-endian length bytes in front of the payload. On the reading side a caller alternates space()
 * and advance(), which collect the prefix first and the payload after it; receive() runs that same
 * loop over bytes already in memory.
 */
#include "libp2p/request_response/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellumark::libp2p::request_response {

Result<std::array<std::uint8_t, kFramePrefixLength>> encode_frame_prefix(std::size_t payload_size) {
  // The check makes the cast below lossless. A payload of 300 bytes is 0x0000012C, so the prefix
  // is 0, 0, 1, 44.
  if (payload_size > std::numeric_limits<std::uint32_t>::max()) return make_error("payload too large to frame").with_kind(ErrorKind::TooLarge);
  auto n = static_cast<std::uint32_t>(payload_size);
  return std::array<std::uint8_t, kFramePrefixLength>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> payload) {
  auto prefix = encode_frame_prefix(payload.size());
  if (!prefix) return prefix.error();
  std::vector<std::uint8_t> out;
  out.reserve(kFramePrefixLength + payload.size());
  out.insert(out.end(), prefix->begin(), prefix->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::span<std::uint8_t> FrameDecoder::space() {
  if (state_ != State::NeedMore) return {};
  if (prefix_have_ < kFramePrefixLength) return std::span(prefix_).subspan(prefix_have_);
  // A full buffer doubles, but is never below the initial chunk nor above the announced length: a
  // 200000-byte frame goes through 65536, 131072 and 200000. The resize may move the buffer, so
  // spans handed out earlier are void.
  if (have_ == payload_.size()) {
    payload_.resize(std::min<std::size_t>(length_, std::max(have_ * 2, kFrameInitialChunk)));
  }
  return std::span(payload_).subspan(have_);
}

void FrameDecoder::advance(std::size_t n) {
  if (state_ != State::NeedMore || n == 0) return;
  if (prefix_have_ < kFramePrefixLength) {
    prefix_have_ += n;
    if (prefix_have_ < kFramePrefixLength) return;
    length_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) | (std::uint32_t{prefix_[2]} << 8) |
              std::uint32_t{prefix_[3]};
    if (length_ > max_length_) {
      state_ = State::Failed;
      error_ = make_error(fmt::format("frame of {} bytes exceeds the limit of {}", length_, max_length_))
                   .with_kind(ErrorKind::TooLarge);
      return;
    }
  } else {
    have_ += n;
  }
  // Also reached right after the prefix, so an announced length of 0 is Done with no payload step.
  if (have_ == length_) state_ = State::Done;
}

std::size_t FrameDecoder::receive(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    auto to = space();
    if (to.empty()) break;
    std::size_t n = std::min(to.size(), bytes.size() - taken);
    std::memcpy(to.data(), bytes.data() + taken, n);
    advance(n);
    taken += n;
  }
  return taken;
}

}  // namespace vellumark::libp2p::request_response
