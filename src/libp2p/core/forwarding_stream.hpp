// A layer that passes every call on to the stream below it. Wrappers that watch, count or
// guard a stream derive from it and override only the calls they look at, so every call they
// leave alone (write_gather, staging) reaches the layer that does it best.
#pragma once

#include "libp2p/core/byte_stream.hpp"

#include <utility>

namespace vellumark::libp2p {

class ForwardingStream : public ByteStream {
 public:
  explicit ForwardingStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}

  boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override { return inner_->read_some(buf); }
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf) override { return inner_->write(buf); }
  boost::asio::awaitable<IoResult> write_gather(std::span<const boost::asio::const_buffer> bufs) override {
    return inner_->write_gather(bufs);
  }
  std::size_t stage_capacity() const override { return inner_->stage_capacity(); }
  bool stage(std::span<const boost::asio::const_buffer> bufs) override { return inner_->stage(bufs); }
  boost::asio::awaitable<IoResult> flush() override { return inner_->flush(); }
  boost::asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 protected:
  ByteStreamPtr inner_;
};

}  // namespace vellumark::libp2p
