// A ByteStream that first replays bytes already read from the stream below it
// (bytes a negotiation read past its own end), then reads from that stream.
#pragma once

#include "libp2p/core/byte_stream.hpp"

#include <cstdint>
#include <vector>

namespace vellumark::libp2p::multistream {

class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(ByteStreamPtr inner, std::vector<std::uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf) override { return inner_->write(buf); }
  boost::asio::awaitable<IoResult> write_gather(std::span<const boost::asio::const_buffer> bufs) override {
    return inner_->write_gather(bufs);
  }
  boost::asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 private:
  ByteStreamPtr inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t offset_ = 0;
};

// Wraps `inner` only when there is something to replay.
ByteStreamPtr with_prefix(ByteStreamPtr inner, std::vector<std::uint8_t> prefix);

}  // namespace vellumark::libp2p::multistream
