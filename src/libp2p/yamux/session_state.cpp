/*
 * Keeps the yamux protocol state of one connection, with no I/O and no waiting. receive() cuts the
 * incoming bytes into frames and takes them through on_header(), on_body_chunk() and
 * on_frame_end(), which update the streams and queue answers in out_ and events for the caller.
 * Stream calls change the same map and add their frames to out_, which take_output() hands over.
 * Each stream's receive window is drawn from a connection cap and, if set, a budget, and goes back
 * when the stream is erased. After fail() further input is ignored.
 */
#include "libp2p/yamux/session_state.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellumark::libp2p::yamux {

namespace {
constexpr std::uint64_t kMaxWindow = std::numeric_limits<std::uint32_t>::max();
// Consumed bytes are moved to the front of the buffer once this much has been read.
constexpr std::size_t kCompactAfter = 64 * 1024;
}  // namespace

// A split size of 0 would make queue_data() loop forever, so it is raised to 1. Client ids run 1,
// 3, 5 and server ids 2, 4, 6.
SessionState::SessionState(Mode mode, Config config)
    : mode_(mode), config_(config), next_outbound_id_(mode == Mode::Client ? 1 : 2) {
  config_.split_send_size = std::max<std::size_t>(config_.split_send_size, 1);
  config_.max_stream_window = std::max(config_.max_stream_window, config_.initial_window);
}

SessionState::~SessionState() {
  // granted_total_ is the sum of recv_window_max over the streams in the map, so this returns what
  // streams not yet released still hold.
  if (config_.budget) config_.budget->give(granted_total_);
}

bool SessionState::grant_initial_window() {
  if (granted_total_ + config_.initial_window > config_.max_connection_window) return false;
  if (config_.budget && !config_.budget->take(config_.initial_window, protected_)) return false;
  granted_total_ += config_.initial_window;
  return true;
}

void SessionState::return_window(std::uint32_t amount) {
  granted_total_ -= amount;
  if (config_.budget) config_.budget->give(amount);
}

// A frame may be split anywhere between calls, so header_len_ and body_left_ carry the position
// over. When a Data frame with 8 bytes of payload arrives as 5 and then 20 bytes, the second call
// takes 7 for the header, 8 for the body and keeps 5 of the next header.
void SessionState::receive(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size() && !failed_) {
    const std::size_t left = bytes.size() - pos;
    if (!in_body_) {
      const std::size_t take = std::min(kHeaderSize - header_len_, left);
      std::memcpy(header_buf_.data() + header_len_, bytes.data() + pos, take);
      header_len_ += take;
      pos += take;
      if (header_len_ < kHeaderSize) break;
      header_len_ = 0;
      auto h = decode_header(header_buf_);
      if (!h) return fail(h.error().message());
      header_ = *h;
      on_header();
      if (failed_) return;
      if (header_.type == FrameType::Data && header_.length > 0) {
        in_body_ = true;
        body_left_ = header_.length;
      } else {
        on_frame_end();
      }
    } else {
      const std::size_t take = std::min<std::size_t>(body_left_, left);
      on_body_chunk(bytes.subspan(pos, take));
      pos += take;
      body_left_ -= static_cast<std::uint32_t>(take);
      if (body_left_ == 0) {
        in_body_ = false;
        on_frame_end();
      }
    }
  }
}

void SessionState::on_header() {
  // Stays false on the early returns below, so the body of a refused or forgotten stream is
  // dropped but still counted off by receive(), which then finds the next header.
  body_to_stream_ = false;
  switch (header_.type) {
    case FrameType::Ping:
      if (header_.has(flag::kSyn)) {
        emit_frame(FrameType::Ping, flag::kAck, 0, header_.length);
      } else if (header_.has(flag::kAck) && outstanding_ping_ == header_.length) {
        outstanding_ping_.reset();
        push_event(Event::Kind::PingAck, 0, header_.length);
      }
      return;
    case FrameType::GoAway:
      if (!remote_goaway_) {
        remote_goaway_ = true;
        push_event(Event::Kind::GoAway, 0, header_.length);
      }
      return;
    case FrameType::Data:
    case FrameType::WindowUpdate:
      break;
  }
  const std::uint32_t id = header_.stream_id;
  if (id == 0) return fail("stream frame on stream id 0");
  if (header_.has(flag::kSyn) && !accept_syn(id)) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;  // a stream we already forgot: its frames are dropped
  Stream& s = it->second;
  if (header_.has(flag::kAck) && s.outbound) s.acked = true;
  if (header_.type == FrameType::WindowUpdate) {
    if (s.reset) return;
    s.send_window += header_.length;
    if (s.send_window > kMaxWindow) return fail("send window overflow");
    if (header_.length > 0) push_event(Event::Kind::Writable, id);
    return;
  }
  if (header_.length == 0 || s.reset) return;
  if (s.remote_fin) {
    // Data after the peer's own FIN: the stream is broken, the session is not.
    emit_frame(FrameType::WindowUpdate, flag::kRst, id, 0);
    s.reset = true;
    s.recv.clear();
    s.recv_pos = 0;
    push_event(Event::Kind::Reset, id);
    return;
  }
  // The whole frame is charged before its body arrives: with 100 bytes of window left, a frame
  // announcing 101 fails the session with none of it buffered.
  if (header_.length > s.recv_window) return fail("peer exceeded the receive window");
  s.recv_window -= header_.length;
  body_to_stream_ = true;
}

void SessionState::on_body_chunk(std::span<const std::uint8_t> chunk) {
  if (!body_to_stream_) return;
  auto it = streams_.find(header_.stream_id);
  if (it == streams_.end() || it->second.reset) return;
  Stream& s = it->second;
  // Bytes go straight to a parked reader only while nothing is buffered, or they would overtake
  // older data. A 250-byte chunk for a parked buffer of 100 puts 100 there and 150 in recv.
  if (s.parked_filled < s.parked.size() && s.recv.empty()) {
    const std::size_t n = std::min(chunk.size(), s.parked.size() - s.parked_filled);
    std::memcpy(s.parked.data() + s.parked_filled, chunk.data(), n);
    s.parked_filled += n;
    chunk = chunk.subspan(n);
  }
  s.recv.insert(s.recv.end(), chunk.begin(), chunk.end());
  push_event(Event::Kind::Readable, header_.stream_id);
}

// FIN and RST take effect after the body, so payload in the same frame is delivered first.
void SessionState::on_frame_end() {
  if (header_.type != FrameType::Data && header_.type != FrameType::WindowUpdate) return;
  auto it = streams_.find(header_.stream_id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (header_.has(flag::kRst)) {
    if (!s.reset) {
      // What the peer sent before its reset stays readable (a response followed by a reset is
      // still a response); the stream reads as reset once it is drained.
      s.reset = true;
      push_event(Event::Kind::Reset, header_.stream_id);
    }
  } else if (header_.has(flag::kFin) && !s.remote_fin && !s.reset) {
    s.remote_fin = true;
    push_event(Event::Kind::ReadClosed, header_.stream_id);
  }
}

// The first three checks are protocol errors that end the session; the refusal after them resets
// just this stream. On a server, id 4 fails for its parity, and 3 fails once 5 has been seen.
bool SessionState::accept_syn(std::uint32_t id) {
  if (streams_.contains(id)) {
    fail("SYN for a stream id in use");
    return false;
  }
  const bool peer_opens_odd = mode_ == Mode::Server;
  if ((id % 2 == 1) != peer_opens_odd) {
    fail("SYN with a stream id of the wrong parity");
    return false;
  }
  if (id <= last_inbound_id_) {
    fail("SYN reuses an old stream id");
    return false;
  }
  last_inbound_id_ = id;
  // last_inbound_id_ is already set, so a refused id cannot be used again. grant_initial_window()
  // comes last because it takes window that a later refusal would have to return.
  if (local_goaway_ || streams_.size() >= config_.max_streams || !grant_initial_window()) {
    emit_frame(FrameType::WindowUpdate, flag::kRst, id, 0);
    return false;
  }
  Stream s;
  s.acked = true;
  s.recv_window = s.recv_window_max = config_.initial_window;
  s.send_window = kDefaultWindow;
  streams_.emplace(id, std::move(s));
  // Our window differs from the default only when configured so; the ACK carries the difference.
  emit_frame(FrameType::WindowUpdate, flag::kAck, id,
             config_.initial_window > kDefaultWindow ? config_.initial_window - kDefaultWindow : 0);
  push_event(Event::Kind::InboundStream, id);
  return true;
}

std::optional<Event> SessionState::next_event() {
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  return e;
}

Bytes SessionState::take_output() {
  Bytes out;
  out.swap(out_);
  // `at` counts out_ without lent bytes, so earlier insertions shift it. With two 12-byte headers,
  // payloads of 100 at 12 and 50 at 24 go in at 12 and 24 + 100 = 124.
  std::size_t shift = 0;
  for (const auto& l : lent_) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(l.at + shift), l.data.begin(), l.data.end());
    shift += l.data.size();
  }
  lent_.clear();
  lent_size_ = 0;
  return out;
}

void SessionState::copy_lent() {
  if (!lent_.empty()) out_ = take_output();
}

// The pieces point into `into.owned` and into lenders' memory, so both must stay unchanged until
// they are written. Two 12-byte headers with lent payloads of 100 and 50 give pieces of 12, 100,
// 12 and 50 bytes.
void SessionState::take_output(Pieces& into) {
  into.owned.clear();
  into.owned.swap(out_);
  into.pieces.clear();
  into.lent = !lent_.empty();
  const std::span<const std::uint8_t> owned(into.owned);
  std::size_t pos = 0;
  for (const auto& l : lent_) {
    if (l.at > pos) into.pieces.push_back(owned.subspan(pos, l.at - pos));
    into.pieces.push_back(l.data);
    pos = l.at;
  }
  if (owned.size() > pos) into.pieces.push_back(owned.subspan(pos));
  lent_.clear();
  lent_size_ = 0;
}

std::size_t SessionState::unacked_outbound() const {
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& kv) {
    return kv.second.outbound && !kv.second.acked && !kv.second.reset;
  }));
}

Result<std::uint32_t> SessionState::open_stream() {
  if (failed_) return make_error("yamux session failed");
  if (local_goaway_ || remote_goaway_) return make_error("yamux session is going away");
  if (streams_.size() >= config_.max_streams) return make_error("too many yamux streams");
  if (unacked_outbound() >= config_.max_ack_backlog) return make_error("too many unacknowledged yamux streams");
  // The highest odd id handed out is 4,294,967,293: next_outbound_id_ then becomes 4,294,967,295,
  // which is refused here before adding 2 could wrap.
  if (next_outbound_id_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    return make_error("yamux stream ids exhausted");
  }
  if (!grant_initial_window()) return make_error("yamux receive window exhausted");
  const std::uint32_t id = next_outbound_id_;
  next_outbound_id_ += 2;
  Stream s;
  s.outbound = true;
  s.recv_window = s.recv_window_max = config_.initial_window;
  s.send_window = kDefaultWindow;
  streams_.emplace(id, std::move(s));
  emit_frame(FrameType::WindowUpdate, flag::kSyn, id,
             config_.initial_window > kDefaultWindow ? config_.initial_window - kDefaultWindow : 0);
  return id;
}

std::size_t SessionState::read(std::uint32_t id, std::span<std::uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  const std::size_t buffered = s.recv.size() - s.recv_pos;
  const std::size_t n = std::min(out.size(), buffered);
  if (n == 0) return 0;
  std::memcpy(out.data(), s.recv.data() + s.recv_pos, n);
  s.recv_pos += n;
  if (s.recv_pos == s.recv.size()) {
    s.recv.clear();
    s.recv_pos = 0;
  } else if (s.recv_pos >= kCompactAfter && s.recv_pos * 2 >= s.recv.size()) {
    // Moving waits until the bytes read are at least half the buffer, so a move copies no more
    // than was read since the last one. In a 200 KiB buffer it can happen once 100 KiB are read.
    s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(s.recv_pos));
    s.recv_pos = 0;
  }
  consumed(id, s, n);
  return n;
}

// recv is cleared as soon as it is read out, so empty() means no unread data. One buffer can be
// parked per stream, and it must stay valid until take_parked().
bool SessionState::park_reader(std::uint32_t id, std::span<std::uint8_t> buf) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = it->second;
  if (!s.recv.empty() || !s.parked.empty() || buf.empty()) return false;
  s.parked = buf;
  s.parked_filled = 0;
  return true;
}

std::size_t SessionState::take_parked(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  const std::size_t n = s.parked_filled;
  s.parked = {};
  s.parked_filled = 0;
  if (n > 0) consumed(id, s, n);
  return n;
}

// Credit is held back until half the window is consumed, which avoids many small updates. With a
// window of 256 KiB, 128 KiB consumed and a reader that keeps up, grow can be 256 KiB: delta is
// 128 + 256 = 384, and recv_window goes from 128 to 512 KiB, the new maximum.
void SessionState::consumed(std::uint32_t id, Stream& s, std::size_t n) {
  s.pending_credit += static_cast<std::uint32_t>(n);
  if (s.reset || s.remote_fin || failed_ || s.pending_credit < s.recv_window_max / 2) return;

  // A reader that keeps up (nothing left buffered) earns a bigger window, within the connection cap.
  std::uint32_t grow = 0;
  if (s.recv.empty() && s.recv_window_max < config_.max_stream_window) {
    const std::uint64_t target = std::min<std::uint64_t>(std::uint64_t{s.recv_window_max} * 2, config_.max_stream_window);
    const std::uint64_t room = config_.max_connection_window - std::min(granted_total_, config_.max_connection_window);
    grow = static_cast<std::uint32_t>(std::min(target - s.recv_window_max, room));
    if (config_.budget) grow = static_cast<std::uint32_t>(config_.budget->take_up_to(grow, protected_));
  }
  const std::uint32_t delta = s.pending_credit + grow;
  s.recv_window_max += grow;
  granted_total_ += grow;
  s.recv_window += delta;
  s.pending_credit = 0;
  emit_frame(FrameType::WindowUpdate, 0, id, delta);
}

Result<std::size_t> SessionState::write(std::uint32_t id, std::span<const std::uint8_t> data) {
  return queue_data(id, data, false);
}

// Only a span is kept: `data` must stay valid until the output holding it has been taken and
// written, or copy_lent() has copied it.
Result<std::size_t> SessionState::write_lent(std::uint32_t id, std::span<const std::uint8_t> data) {
  return queue_data(id, data, true);
}

// Takes what the send window allows and returns that count; for non-empty data, 0 means a used-up
// window, not an error. 40,000 bytes against a window of 35,000 with a split of 16,384 become
// frames of 16,384, 16,384 and 2,232.
Result<std::size_t> SessionState::queue_data(std::uint32_t id, std::span<const std::uint8_t> data, bool lend) {
  if (failed_) return make_error("yamux session failed");
  auto it = streams_.find(id);
  if (it == streams_.end()) return make_error("unknown yamux stream");
  Stream& s = it->second;
  if (s.reset) return make_error("yamux stream reset");
  if (s.local_fin) return make_error("yamux stream closed for writing");
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), s.send_window));
  for (std::size_t off = 0; off < n; off += config_.split_send_size) {
    const std::size_t len = std::min(config_.split_send_size, n - off);
    emit_frame(FrameType::Data, 0, id, static_cast<std::uint32_t>(len), data.subspan(off, len), lend);
  }
  s.send_window -= n;
  return n;
}

Result<void> SessionState::close_write(std::uint32_t id) {
  if (failed_) return make_error("yamux session failed");
  auto it = streams_.find(id);
  if (it == streams_.end()) return make_error("unknown yamux stream");
  Stream& s = it->second;
  if (s.reset) return make_error("yamux stream reset");
  if (s.local_fin) return {};
  s.local_fin = true;
  emit_frame(FrameType::WindowUpdate, flag::kFin, id, 0);
  return {};
}

void SessionState::reset(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!it->second.reset && !failed_) emit_frame(FrameType::WindowUpdate, flag::kRst, id, 0);
  return_window(it->second.recv_window_max);
  streams_.erase(it);
}

// Sends RST unless both sides have sent FIN or the stream was already reset, so the peer learns
// that nobody uses this end any more.
void SessionState::release(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  if (!s.reset && !(s.local_fin && s.remote_fin) && !failed_) {
    emit_frame(FrameType::WindowUpdate, flag::kRst, id, 0);
  }
  return_window(s.recv_window_max);
  streams_.erase(it);
}

StreamStatus SessionState::status(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  const Stream& s = it->second;
  return StreamStatus{true,
                      s.reset,
                      s.remote_fin,
                      s.local_fin,
                      s.recv.size() - s.recv_pos,
                      static_cast<std::uint32_t>(s.send_window)};
}

std::uint32_t SessionState::ping() {
  const std::uint32_t value = next_ping_++;
  outstanding_ping_ = value;
  if (!failed_) emit_frame(FrameType::Ping, flag::kSyn, 0, value);
  return value;
}

void SessionState::go_away(GoAwayCode code) {
  if (local_goaway_ || failed_) return;
  local_goaway_ = true;
  emit_frame(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

// The first error is kept. The GoAway is emitted directly because go_away() does nothing once
// failed_ is set, so it is queued even after a normal one.
void SessionState::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(text);
  in_body_ = false;
  emit_frame(FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
  local_goaway_ = true;
  push_event(Event::Kind::Error, 0);
}

// Only the last event is compared, so a body arriving in many chunks can leave one Readable, while
// the order against other events is kept.
void SessionState::push_event(Event::Kind kind, std::uint32_t stream, std::uint32_t value) {
  if (kind == Event::Kind::Readable && !events_.empty() && events_.back().kind == kind &&
      events_.back().stream == stream) {
    return;
  }
  events_.push_back(Event{kind, stream, value});
}

// A lent payload is noted by its place behind the header: with 30 bytes in out_, the header brings
// it to 42 and `at` is 42.
void SessionState::emit_frame(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                              std::span<const std::uint8_t> payload, bool lend) {
  auto h = encode_header(Header{type, flags, id, length});
  out_.insert(out_.end(), h.begin(), h.end());
  if (lend && !payload.empty()) {
    lent_.push_back(Lent{out_.size(), payload});
    lent_size_ += payload.size();
  } else {
    out_.insert(out_.end(), payload.begin(), payload.end());
  }
}

}  // namespace vellumark::libp2p::yamux
