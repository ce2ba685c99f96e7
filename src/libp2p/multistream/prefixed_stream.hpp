// A ByteStream that first replays bytes already read from the stream below it
// (bytes a negotiation read past its own end), then reads from that stream.
#pragma once

#include "libp2p/core/forwarding_stream.hpp"

#include <cstdint>
#include <vector>

namespace vellumark::libp2p::multistream {

class PrefixedStream final : public ForwardingStream {
 public:
  PrefixedStream(ByteStreamPtr inner, std::vector<std::uint8_t> prefix)
      : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)) {}

  // Once the prefix is replayed, reads go straight to the stream below.
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override {
    if (prefix_.empty()) return inner_->read_some(buf);
    return replay(buf);
  }

 private:
  boost::asio::awaitable<IoResult> replay(boost::asio::mutable_buffer buf);

  std::vector<std::uint8_t> prefix_;
  std::size_t offset_ = 0;
};

// Wraps `inner` only when there is something to replay.
ByteStreamPtr with_prefix(ByteStreamPtr inner, std::vector<std::uint8_t> prefix);

}  // namespace vellumark::libp2p::multistream
