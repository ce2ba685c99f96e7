// The frame codec: the frames of frame.hpp, and any codec driven on a stream.
#include "libp2p/request_response/codec.hpp"

#include "libp2p/core/io_error.hpp"
#include "libp2p/request_response/frame.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/buffer.hpp>

namespace vellumark::libp2p::request_response {

namespace asio = boost::asio;

namespace {

// Fills the whole of each space() before advancing, so a decoder must never offer more room than
// its message still lacks, or the read would wait for bytes that are not part of it. A frame with
// a 10-byte payload takes two reads, of 4 and 10 bytes. A read error ends the loop and the partial
// message is dropped.
asio::awaitable<Result<Bytes>> read_message(ByteStream& s, Decoder& decoder) {
  while (decoder.state() == Decoder::State::NeedMore) {
    auto space = decoder.space();
    if (auto r = co_await read_exact(s, space); !r) co_return r.error();
    decoder.advance(space.size());
  }
  if (decoder.state() == Decoder::State::Failed) co_return decoder.error();
  co_return decoder.take_message();
}

// Takes the encoded bytes by value so that they live in the coroutine frame until the write
// completes. An encoding error is returned before the stream is touched.
asio::awaitable<Result<void>> write_message(ByteStream& s, Result<Bytes> encoded) {
  if (!encoded) co_return encoded.error();
  auto w = co_await s.write(asio::buffer(*encoded));
  if (w.ec) co_return io_error(w.ec);
  co_return Result<void>{};
}

class FrameMessageDecoder final : public Decoder {
 public:
  explicit FrameMessageDecoder(std::size_t max_length) : frame_(max_length) {}
  State state() const override {
    switch (frame_.state()) {
      case FrameDecoder::State::NeedMore: return State::NeedMore;
      case FrameDecoder::State::Done: return State::Done;
      case FrameDecoder::State::Failed: break;
    }
    // Failed is also the answer for a value outside the enum, so read_message() cannot keep
    // looping on it.
    return State::Failed;
  }
  std::span<std::uint8_t> space() override { return frame_.space(); }
  void advance(std::size_t n) override { frame_.advance(n); }
  Bytes take_message() override { return frame_.take_payload(); }
  const Error& error() const override { return frame_.error(); }

 private:
  FrameDecoder frame_;
};

// The limit applies to decoding only. With a limit of 16 MiB a 20 MiB payload still encodes, and a
// reader with that limit fails it as soon as the prefix is in.
class FrameCodec final : public Codec {
 public:
  explicit FrameCodec(std::size_t max_length) : max_(max_length) {}
  Result<Bytes> encode_request(std::span<const std::uint8_t> d) const override { return encode_frame(d); }
  Result<Bytes> encode_response(std::span<const std::uint8_t> d) const override { return encode_frame(d); }
  DecoderPtr request_decoder() const override { return std::make_unique<FrameMessageDecoder>(max_); }
  DecoderPtr response_decoder() const override { return std::make_unique<FrameMessageDecoder>(max_); }

 private:
  std::size_t max_;
};

}  // namespace

// The decoder is good for one message, so each read makes its own; the local keeps it alive while
// read_message() uses it by reference.
asio::awaitable<Result<Bytes>> Codec::read_request(ByteStream& stream) const {
  auto decoder = request_decoder();
  co_return co_await read_message(stream, *decoder);
}

asio::awaitable<Result<Bytes>> Codec::read_response(ByteStream& stream) const {
  auto decoder = response_decoder();
  co_return co_await read_message(stream, *decoder);
}

asio::awaitable<Result<void>> Codec::write_request(ByteStream& stream, std::span<const std::uint8_t> data) const {
  // The encoding runs here, as the argument is evaluated, so the write depends on the encoded copy
  // and no longer on data.
  auto op = write_message(stream, encode_request(data));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> Codec::write_response(ByteStream& stream, std::span<const std::uint8_t> data) const {
  auto op = write_message(stream, encode_response(data));
  co_return co_await std::move(op);
}

CodecPtr make_frame_codec(std::size_t max_length) { return std::make_shared<FrameCodec>(max_length); }

}  // namespace vellumark::libp2p::request_response
