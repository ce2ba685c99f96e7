/*
 * Builds whole-message reads and writes, and a timeout, on a stream's partial reads.
 * read_length_prefixed takes both prefix and body through read_exact, so an early end or an I/O
 * error surfaces the same way from either. A Deadline lives beside such calls and closes the
 * stream when time runs out.
 */
#include "libp2p/core/stream_io.hpp"

#include "common/varint.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace vellumark::libp2p {

namespace asio = boost::asio;

Deadline::Deadline(asio::any_io_executor ex, ByteStream& stream, std::chrono::steady_clock::duration timeout)
    : timer_(std::make_shared<asio::steady_timer>(std::move(ex), timeout)), state_(std::make_shared<State>()) {
  // The handler shares ownership of the timer and state, so it may run after the Deadline is gone;
  // the stream is a raw pointer, used only while armed.
  timer_->async_wait([timer = timer_, state = state_, s = &stream](boost::system::error_code ec) {
    if (ec || !state->armed) return;
    state->fired = true;
    s->close();
  });
}

Deadline::~Deadline() {
  // Cancelling cannot recall a handler already queued with success, so clearing armed is what
  // keeps it off a stream that may be gone by then.
  state_->armed = false;
  timer_->cancel();
}

asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await stream.read_some(asio::buffer(out.data() + got, out.size() - got));
    if (r.ec) co_return io_error(r.ec);
    // Without this, a stream returning zero bytes and no error would keep the loop spinning.
    if (r.bytes == 0) co_return make_error("stream ended early").with_kind(ErrorKind::EndOfStream);
    got += r.bytes;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream, std::size_t max_size) {
  std::uint8_t prefix[varint::kMaxMultiformatBytes];
  std::size_t n = 0;
  std::uint64_t length = 0;
  for (;;) {
    if (n == sizeof(prefix)) co_return make_error("length prefix too long");
    // One byte at a time, because a byte read past the prefix could not be put back. A length of
    // 300 arrives as AC 02: the first byte is incomplete, the second ends the loop.
    if (auto r = co_await read_exact(stream, std::span(prefix + n, 1)); !r) co_return r.error();
    ++n;
    auto d = varint::decode_multiformat(std::span<const std::uint8_t>(prefix, n));
    if (d.status == varint::DecodeStatus::Invalid) co_return make_error("invalid length prefix");
    if (d.status == varint::DecodeStatus::Ok) {
      length = d.decoded.value;
      break;
    }
  }
  // Checked before the buffer is allocated, so the peer's claimed length cannot force a large
  // allocation.
  if (length > max_size) {
    co_return make_error(fmt::format("message of {} bytes exceeds the limit of {}", length, max_size))
        .with_kind(ErrorKind::TooLarge);
  }
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(length));
  if (auto r = co_await read_exact(stream, msg); !r) co_return r.error();
  co_return msg;
}

asio::awaitable<Result<void>> read_until_eof(ByteStream& stream, std::size_t max_bytes) {
  std::uint8_t buf[1024];
  std::size_t total = 0;
  for (;;) {
    auto r = co_await stream.read_some(asio::buffer(buf));
    if (r.ec == asio::error::eof) co_return Result<void>{};
    if (r.ec) co_return io_error(r.ec);
    total += r.bytes;
    if (total > max_bytes) co_return make_error("unexpected data after the message").with_kind(ErrorKind::LimitExceeded);
  }
}

asio::awaitable<Result<void>> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(message.size() + varint::kMaxMultiformatBytes);
  varint::append(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  auto w = co_await stream.write(asio::buffer(out));
  if (w.ec) co_return io_error(w.ec);
  co_return Result<void>{};
}

}  // namespace vellumark::libp2p
