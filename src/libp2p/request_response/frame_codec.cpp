// The frame codec: the frames of frame.hpp read and written on a stream.
#include "libp2p/request_response/codec.hpp"

#include "libp2p/request_response/frame.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/buffer.hpp>

namespace vellumark::libp2p::request_response {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<Bytes>> read_frame(ByteStream& s, std::size_t max_length) {
  FrameDecoder decoder(max_length);
  while (decoder.state() == FrameDecoder::State::NeedMore) {
    auto space = decoder.space();
    if (auto r = co_await read_exact(s, space); !r) co_return r.error();
    decoder.advance(space.size());
  }
  if (decoder.state() == FrameDecoder::State::Failed) co_return decoder.error();
  co_return decoder.take_payload();
}

asio::awaitable<Result<void>> write_frame(ByteStream& s, std::span<const std::uint8_t> payload) {
  auto frame = encode_frame(payload);
  if (!frame) co_return frame.error();
  auto w = co_await s.write(asio::buffer(*frame));
  if (w.ec) co_return make_error(io_error_text(w.ec));
  co_return Result<void>{};
}

class FrameCodec final : public Codec {
 public:
  explicit FrameCodec(std::size_t max_length) : max_(max_length) {}
  asio::awaitable<Result<Bytes>> read_request(ByteStream& s) override { return read_frame(s, max_); }
  asio::awaitable<Result<Bytes>> read_response(ByteStream& s) override { return read_frame(s, max_); }
  asio::awaitable<Result<void>> write_request(ByteStream& s, std::span<const std::uint8_t> d) override {
    return write_frame(s, d);
  }
  asio::awaitable<Result<void>> write_response(ByteStream& s, std::span<const std::uint8_t> d) override {
    return write_frame(s, d);
  }

 private:
  std::size_t max_;
};

}  // namespace

CodecPtr make_frame_codec(std::size_t max_length) { return std::make_shared<FrameCodec>(max_length); }

}  // namespace vellumark::libp2p::request_response
