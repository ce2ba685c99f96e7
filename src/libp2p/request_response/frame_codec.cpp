#include "libp2p/request_response/codec.hpp"

#include "libp2p/swarm/stream_io.hpp"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace vellumark::libp2p::request_response {

namespace asio = boost::asio;

namespace {

class FrameCodec final : public Codec {
 public:
  explicit FrameCodec(std::size_t max_length) : max_(max_length) {}
  asio::awaitable<Result<Bytes>> read_request(ByteStream& s) override { return read_frame(s); }
  asio::awaitable<Result<Bytes>> read_response(ByteStream& s) override { return read_frame(s); }
  asio::awaitable<Result<void>> write_request(ByteStream& s, std::span<const std::uint8_t> d) override {
    return write_frame(s, d);
  }
  asio::awaitable<Result<void>> write_response(ByteStream& s, std::span<const std::uint8_t> d) override {
    return write_frame(s, d);
  }

 private:
  asio::awaitable<Result<Bytes>> read_frame(ByteStream& s) {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await read_exact(s, prefix); !r) co_return r.error();
    std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                      (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (n > max_) co_return make_error(fmt::format("frame of {} bytes exceeds the limit of {}", n, max_));
    // The buffer grows with the data that actually arrives, so a peer that announces a large
    // frame and sends little makes us hold little.
    Bytes payload;
    std::size_t have = 0;
    while (have < n) {
      std::size_t want = std::min<std::size_t>(n, std::max<std::size_t>(have * 2, 64 * 1024));
      payload.resize(want);
      if (auto r = co_await read_exact(s, std::span(payload.data() + have, want - have)); !r) co_return r.error();
      have = want;
    }
    co_return payload;
  }

  asio::awaitable<Result<void>> write_frame(ByteStream& s, std::span<const std::uint8_t> d) {
    if (d.size() > 0xFFFFFFFFu) co_return make_error("payload too large to frame");
    auto n = static_cast<std::uint32_t>(d.size());
    Bytes out;
    out.reserve(4 + d.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), d.begin(), d.end());
    auto w = co_await s.write(asio::buffer(out));
    if (w.ec) co_return make_error(io_error_text(w.ec));
    co_return Result<void>{};
  }

  std::size_t max_;
};

}  // namespace

CodecPtr make_frame_codec(std::size_t max_length) { return std::make_shared<FrameCodec>(max_length); }

}  // namespace vellumark::libp2p::request_response
