/*
 * Serves the stored bytes across as many reads as the caller's buffers need; a single read never
 * mixes them with data from the inner stream.
 */
#include "libp2p/multistream/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

namespace vellumark::libp2p::multistream {

boost::asio::awaitable<IoResult> PrefixedStream::replay(boost::asio::mutable_buffer buf) {
  std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
  std::memcpy(buf.data(), prefix_.data() + offset_, n);
  offset_ += n;
  if (offset_ == prefix_.size()) {
    // An empty prefix_ is what sends later reads straight to the inner stream.
    prefix_ = {};
    offset_ = 0;
  }
  co_return IoResult{{}, n};
}

ByteStreamPtr with_prefix(ByteStreamPtr inner, std::vector<std::uint8_t> prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(inner), std::move(prefix));
}

}  // namespace vellumark::libp2p::multistream
