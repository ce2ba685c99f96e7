#include "libp2p/noise/secure_channel.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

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

std::optional<std::size_t> SecureChannel::seal(Cursor& c, std::size_t used) {
  const auto bufs = c.bufs;
  while (c.done < c.total && used + 2 + std::min(kMaxPlaintextLen, c.total - c.done) + kTagLen <= write_buf_.size()) {
    message_parts_.clear();
    std::size_t len = 0;
    while (len < kMaxPlaintextLen && c.piece < bufs.size()) {
      const auto* p = static_cast<const std::uint8_t*>(bufs[c.piece].data());
      const std::size_t take = std::min(bufs[c.piece].size() - c.offset, kMaxPlaintextLen - len);
      if (take > 0) message_parts_.emplace_back(p + c.offset, take);
      len += take;
      c.offset += take;
      if (c.offset == bufs[c.piece].size()) {
        ++c.piece;
        c.offset = 0;
      }
    }
    auto n = ciphers_.send.encrypt_gather(message_parts_, write_buf_.data() + used + 2);
    if (!n) return std::nullopt;
    write_buf_[used] = static_cast<std::uint8_t>(*n >> 8);
    write_buf_[used + 1] = static_cast<std::uint8_t>(*n);
    used += 2 + *n;
    c.done += len;
  }
  return used;
}

asio::awaitable<IoResult> SecureChannel::write_gather(std::span<const asio::const_buffer> bufs) {
  if (write_failed_) co_return IoResult{asio::error::broken_pipe};
  // Cleared however this ends, cancelled included: until then write_buf_ is not staged into.
  struct Writing {
    bool& flag;
    explicit Writing(bool& f) : flag(f) { flag = true; }
    ~Writing() { flag = false; }
  } writing(writing_);
  Cursor c{bufs, asio::buffer_size(bufs)};
  // Staged messages go first, in the same send as the first of these.
  std::size_t used = std::exchange(staged_, 0);
  do {
    write_buf_.grow(kWriteBatch, used);
    auto sealed = seal(c, used);
    if (!sealed) {
      write_failed_ = true;
      co_return IoResult{asio::error::broken_pipe, c.done};
    }
    used = *sealed;
    if (used == 0) break;
    auto r = co_await inner_->write(asio::buffer(write_buf_.data(), used));
    if (r.ec) {
      write_failed_ = true;  // the peer's nonce no longer matches ours
      co_return IoResult{r.ec, c.done};
    }
    used = 0;
  } while (c.done < c.total);
  co_return IoResult{{}, c.done};
}

std::size_t SecureChannel::stage_capacity() const {
  if (writing_ || write_failed_) return 0;
  // Whole messages first, then what is left of the batch less one message's overhead.
  const std::size_t room = std::max(write_buf_.size(), kWriteBatch) - staged_;
  const std::size_t whole = room / (2 + kMaxMessageLen);
  const std::size_t rest = room % (2 + kMaxMessageLen);
  return whole * kMaxPlaintextLen + (rest > 2 + kTagLen ? rest - 2 - kTagLen : 0);
}

bool SecureChannel::stage(std::span<const asio::const_buffer> bufs) {
  Cursor c{bufs, asio::buffer_size(bufs)};
  if (c.total > stage_capacity()) return false;
  write_buf_.grow(kWriteBatch, staged_);
  auto sealed = seal(c, staged_);
  if (!sealed || c.done < c.total) {
    // The cipher failed, or the batch held less than promised: either way nonces were used
    // for messages that will never go out, so nothing more may.
    write_failed_ = true;
    return false;
  }
  staged_ = *sealed;
  return true;
}

asio::awaitable<IoResult> SecureChannel::flush() { co_return co_await write_gather({}); }

asio::awaitable<error_code> SecureChannel::close_write() {
  if (staged_ > 0) {
    if (auto r = co_await flush(); r.ec) co_return r.ec;
  }
  co_return co_await inner_->close_write();
}

void SecureChannel::close() { inner_->close(); }

}  // namespace vellumark::libp2p::noise
