#include "libp2p/noise/secure_channel.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>

namespace vellumark::libp2p::noise {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t kReadChunk = 2 + kMaxMessageLen;
// Several messages are encrypted into one buffer and written with one call; the slack lets a
// short last message (a muxer's trailing headers) ride along instead of costing its own send.
constexpr std::size_t kWriteBatch = 4 * (2 + kMaxMessageLen) + 4096;

error_code bad_message() { return boost::system::errc::make_error_code(boost::system::errc::bad_message); }
}  // namespace

asio::awaitable<error_code> FrameReader::read_frame(ByteStream& inner, Bytes& out) {
  std::span<std::uint8_t> frame;
  auto ec = co_await read_frame(inner, frame);
  if (!ec) out.assign(frame.begin(), frame.end());
  co_return ec;
}

asio::awaitable<error_code> FrameReader::read_frame(ByteStream& inner, std::span<std::uint8_t>& out) {
  buf_.grow(2 * kReadChunk, end_);
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= 2) {
      const std::size_t len = (std::size_t{buf_[start_]} << 8) | buf_[start_ + 1];
      if (have >= 2 + len) {
        out = std::span<std::uint8_t>(buf_.data() + start_ + 2, len);
        start_ += 2 + len;
        if (start_ == end_) start_ = end_ = 0;
        co_return error_code{};
      }
    }
    // Keep room for a whole message behind `start_`.
    if (buf_.size() - start_ < kReadChunk + 2 || end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    auto [ec, n] = co_await inner.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    if (ec) {
      // EOF inside a message is a truncation, not a clean end.
      if (ec == asio::error::eof && have > 0) co_return error_code(asio::error::connection_reset);
      co_return ec;
    }
    end_ += n;
  }
}

Bytes FrameReader::take_leftover() {
  Bytes out(buf_.data() + start_, buf_.data() + end_);
  start_ = end_ = 0;
  return out;
}

void FrameReader::put_leftover(Bytes bytes) {
  buf_ = RawBuffer(std::max(bytes.size(), 2 * kReadChunk));
  std::copy(bytes.begin(), bytes.end(), buf_.data());
  start_ = 0;
  end_ = bytes.size();
}

asio::awaitable<error_code> write_frame(ByteStream& inner, std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessageLen) co_return asio::error::message_size;
  Bytes out(2 + message.size());
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 2);
  auto r = co_await inner.write(asio::buffer(out));
  co_return r.ec;
}

SecureChannel::SecureChannel(ByteStreamPtr inner, HandshakeOutcome outcome, Bytes leftover)
    : inner_(std::move(inner)),
      ciphers_(std::move(outcome.ciphers)),
      remote_peer_(std::move(outcome.remote_peer)),
      remote_identity_(outcome.remote_identity),
      remote_muxers_(std::move(outcome.remote_stream_muxers)) {
  reader_.put_leftover(std::move(leftover));
}

asio::awaitable<IoResult> SecureChannel::read_some(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  auto* dest = static_cast<std::uint8_t*>(buf.data());
  while (frame_pos_ == frame_.size()) {
    if (read_failed_) co_return IoResult{bad_message()};
    frame_pos_ = 0;
    frame_.clear();
    std::span<std::uint8_t> message;
    auto ec = co_await reader_.read_frame(*inner_, message);
    if (ec) co_return IoResult{ec};
    // A caller's buffer that holds the whole plaintext takes it directly, saving a copy.
    const bool direct = message.size() >= kTagLen && buf.size() >= message.size() - kTagLen;
    if (!direct) frame_.resize(message.size());
    auto n = ciphers_.receive.decrypt_with_ad({}, message, direct ? dest : frame_.data());
    if (!n) {
      // A forged or out-of-order message: the channel can never be trusted again.
      read_failed_ = true;
      frame_.clear();
      inner_->close();
      co_return IoResult{bad_message()};
    }
    if (direct) {
      if (*n > 0) co_return IoResult{{}, *n};
      continue;  // empty messages are legal and simply skipped
    }
    frame_.resize(*n);
  }
  const std::size_t n = std::min(buf.size(), frame_.size() - frame_pos_);
  std::memcpy(dest, frame_.data() + frame_pos_, n);
  frame_pos_ += n;
  co_return IoResult{{}, n};
}

asio::awaitable<IoResult> SecureChannel::write(asio::const_buffer buf) {
  co_return co_await write_gather(std::span(&buf, 1));
}

asio::awaitable<IoResult> SecureChannel::write_gather(std::span<const asio::const_buffer> bufs) {
  if (write_failed_) co_return IoResult{asio::error::broken_pipe};
  const std::size_t total = asio::buffer_size(bufs);
  std::size_t piece = 0;   // the next plaintext byte is bufs[piece] at `offset`
  std::size_t offset = 0;
  std::size_t done = 0;
  while (done < total) {
    write_buf_.grow(kWriteBatch, 0);
    std::size_t used = 0;
    while (done < total && used + 2 + std::min(kMaxPlaintextLen, total - done) + kTagLen <= write_buf_.size()) {
      message_parts_.clear();
      std::size_t len = 0;
      while (len < kMaxPlaintextLen && piece < bufs.size()) {
        const auto* p = static_cast<const std::uint8_t*>(bufs[piece].data());
        const std::size_t take = std::min(bufs[piece].size() - offset, kMaxPlaintextLen - len);
        if (take > 0) message_parts_.emplace_back(p + offset, take);
        len += take;
        offset += take;
        if (offset == bufs[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      auto n = ciphers_.send.encrypt_gather(message_parts_, write_buf_.data() + used + 2);
      if (!n) {
        write_failed_ = true;
        co_return IoResult{asio::error::broken_pipe, done};
      }
      write_buf_[used] = static_cast<std::uint8_t>(*n >> 8);
      write_buf_[used + 1] = static_cast<std::uint8_t>(*n);
      used += 2 + *n;
      done += len;
    }
    auto r = co_await inner_->write(asio::buffer(write_buf_.data(), used));
    if (r.ec) {
      write_failed_ = true;  // the peer's nonce no longer matches ours
      co_return IoResult{r.ec, done};
    }
  }
  co_return IoResult{{}, done};
}

asio::awaitable<error_code> SecureChannel::close_write() { co_return co_await inner_->close_write(); }

void SecureChannel::close() { inner_->close(); }

}  // namespace vellumark::libp2p::noise
