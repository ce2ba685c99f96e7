/*
 * Carries bytes between one connection and a SessionState and turns calls on streams into changes
 * of that state. The reader loop feeds what arrives into the state and passes its events on as
 * wake-ups; stream calls queue output and wake the writer loop, which writes it in batches. The
 * flags and queues have no lock: they are used on one strand, but other coroutines can run at each
 * suspension, so conditions are tested again after a wait. Ending takes two steps: begin_close()
 * starts a bounded wind-down, and shutdown() closes the connection and wakes the waiters.
 */
#include "libp2p/yamux/session.hpp"

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "libp2p/core/raw_buffer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

namespace vellumark::libp2p::yamux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "libp2p::yamux";
// Room for a whole Noise message, so one read takes one message.
constexpr std::size_t kReadChunk = 128 * 1024;

// The connection's own executor where it is a strand; a new strand over it otherwise.
asio::any_io_executor session_strand(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>()) {
    return ex;
  }
  return asio::make_strand(ex);
}

bool running_in(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

void log_task_end(std::exception_ptr e) {
  if (!e) return;
  if (auto text = exception_text(e)) {
    VK_ERROR(kTarget, "yamux task failed", kv("error", *text));
  } else {
    VK_ERROR(kTarget, "yamux task failed");
  }
}
}  // namespace

// A handle made of a session pointer and an id: buffers and flags live in SessionState, the
// wake-up in stream_waiters_. The pointer keeps the session object alive as long as a handle
// exists.
class Session::Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id) : session_(std::move(session)), id_(id) {}
  ~Stream() override {
    // A destructor may run on another thread and cannot wait, so the release is posted. The lambda
    // holds copies, because the Stream is gone by the time it runs.
    asio::post(session_->strand_, [s = session_, id = id_] { s->do_release(id); });
  }

  asio::any_io_executor get_executor() override { return session_->strand_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    return session_->on_strand(session_->do_read(id_, buf));
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    return session_->on_strand(session_->do_write(id_, buf));
  }
  asio::awaitable<error_code> close_write() override { return session_->on_strand(session_->do_close_write(id_)); }
  void close() override {
    // do_reset() drops the stream but leaves its Notifier, so a read that is waiting wakes up,
    // finds no stream and returns connection_reset. The destructor's release erases the Notifier
    // later.
    asio::post(session_->strand_, [s = session_, id = id_] { s->do_reset(id); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::uint32_t id_;
};

// Members initialise in the order of their declaration: strand_ asks conn_ for its executor, and
// the notifiers and timers are built on strand_, so those two must stay ahead of them.
Session::Session(ByteStreamPtr connection, Mode mode, SessionOptions options)
    : conn_(std::move(connection)),
      strand_(session_strand(conn_->get_executor())),
      options_(options),
      state_(mode, options.config),
      accept_wake_(strand_),
      writer_wake_(strand_),
      output_drained_(strand_),
      lent_returned_(strand_),
      closed_(strand_),
      keepalive_timer_(strand_),
      close_timer_(strand_) {}

std::shared_ptr<Session> Session::start(ByteStreamPtr connection, Mode mode, SessionOptions options) {
  auto s = std::make_shared<Session>(std::move(connection), mode, options);
  asio::co_spawn(s->strand_, s->reader_loop(), log_task_end);
  asio::co_spawn(s->strand_, s->writer_loop(), log_task_end);
  if (options.keepalive_interval.count() > 0) asio::co_spawn(s->strand_, s->keepalive_loop(), log_task_end);
  return s;
}

// An awaitable does not start until it is awaited, so building `op` off the strand touches no
// state; its body first runs once it is on the strand. `op` holds a bare Session pointer, so the
// caller keeps the session alive until it completes.
template <class T>
asio::awaitable<T> Session::on_strand(asio::awaitable<T> op) {
  if (running_in(strand_)) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

asio::awaitable<void> Session::reader_loop() {
  // Held while the loop runs, so dropping the pointer from start() does not end a running session;
  // shutdown() does.
  auto self = shared_from_this();
  RawBuffer buf(kReadChunk);
  while (!stopped_ && !state_.failed()) {
    // A peer that sends faster than it reads (pings, window updates) must not grow our output.
    if (state_.output_size() > 4 * options_.max_pending_output) {
      // With the default limit of 1 MiB, reading pauses above 4 MiB. The writer notifies after
      // each write, and the size is tested again before the next read.
      co_await output_drained_.wait();
      continue;
    }
    auto [ec, n] = co_await conn_->read_some(asio::buffer(buf.data(), buf.size()));
    if (stopped_) break;
    if (ec) {
      shutdown(ec == asio::error::eof ? "connection closed by peer" : ec.message());
      break;
    }
    state_.receive(std::span<const std::uint8_t>(buf.data(), n));
    process_events();
    if (state_.has_output() || state_.failed()) writer_wake_.notify();
  }
  reading_done_ = true;
  writer_wake_.notify();
}

asio::awaitable<void> Session::writer_loop() {
  auto self = shared_from_this();
  SessionState::Pieces batch;
  std::vector<asio::const_buffer> buffers;
  while (!stopped_) {
    if (!state_.has_output()) {
      if (staged_) {
        // Cleared before the flush, so that a stage_write() running during it sets the flag again
        // and the loop comes back for that output.
        staged_ = false;
        auto [ec, n] = co_await conn_->flush();
        output_drained_.notify();
        if (ec) {
          shutdown(ec.message());
          break;
        }
        continue;
      }
      if (state_.failed() || (closing_ && reading_done_)) {
        shutdown(state_.failed() ? state_.error_text() : "closed");
        break;
      }
      co_await writer_wake_.wait();
      continue;
    }
    state_.take_output(batch);
    buffers.clear();
    for (const auto& p : batch.pieces) buffers.emplace_back(p.data(), p.size());
    // Set before the loop suspends: stage_write() then stays out and shutdown() leaves lending_
    // alone, since the lender's memory is still being read.
    lent_in_flight_ = batch.lent;
    staged_ = false;  // what was staged goes out first
    auto [ec, n] = co_await conn_->write_gather(buffers);
    if (batch.lent) {
      // Encrypted or failed: either way the lender's buffer is no longer read.
      lent_in_flight_ = false;
      lending_ = false;
      lent_returned_.notify();
    }
    output_drained_.notify();
    if (ec) {
      shutdown(ec.message());
      break;
    }
    if (closing_ && !state_.has_output()) {
      shutdown("closed");
      break;
    }
  }
}

// With the default of 30 seconds, a ping sent at 30 that has no answer by 60 ends the session, so
// a peer that falls silent is noticed 30 to 60 seconds later.
asio::awaitable<void> Session::keepalive_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    keepalive_timer_.expires_after(options_.keepalive_interval);
    co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (state_.outstanding_ping()) {
      shutdown("keep-alive ping unanswered");
      break;
    }
    state_.ping();
    writer_wake_.notify();
  }
}

asio::awaitable<void> Session::grace_timer() {
  auto self = shared_from_this();
  close_timer_.expires_after(options_.close_grace);
  co_await close_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  shutdown("close grace period over");
}

void Session::process_events() {
  while (auto e = state_.next_event()) {
    switch (e->kind) {
      case Event::Kind::InboundStream:
        if (closing_ || accept_queue_.size() >= options_.accept_backlog) {
          state_.reset(e->stream);
        } else {
          accept_queue_.push_back(e->stream);
          accept_wake_.notify();
        }
        break;
      case Event::Kind::Readable:
      case Event::Kind::ReadClosed:
      case Event::Kind::Writable:
      case Event::Kind::Reset:
        // A stream still in accept_queue_ has no Notifier yet. Nothing is lost, as do_read() and
        // do_write() look at the state before they wait. A stream's reader and writer share one
        // Notifier, so a wake-up may concern the other side.
        if (auto it = stream_waiters_.find(e->stream); it != stream_waiters_.end()) it->second->notify();
        break;
      case Event::Kind::PingAck:
        break;
      case Event::Kind::GoAway:
        VK_DEBUG(kTarget, "peer sent GoAway", kv("code", e->value));
        break;
      case Event::Kind::Error:
        // The peer's fault, and it may be any peer: the closed connection is what its owner sees.
        VK_DEBUG(kTarget, "yamux protocol error", kv("error", state_.error_text()));
        begin_close();
        break;
    }
  }
}

// Takes effect at most once per session, so there is a single grace timer. From here on do_open()
// fails and new inbound streams are reset.
void Session::begin_close() {
  if (closing_ || stopped_) return;
  closing_ = true;
  asio::co_spawn(strand_, grace_timer(), log_task_end);
  writer_wake_.notify();
}

void Session::set_protected(bool is_protected) {
  asio::post(strand_, [self = shared_from_this(), is_protected] { self->state_.set_protected(is_protected); });
}

void Session::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->state_.go_away(GoAwayCode::Normal);
    self->begin_close();
    // No more reading is needed once we are leaving.
    self->reading_done_ = true;
    self->writer_wake_.notify();
  });
}

void Session::shutdown(std::string reason) {
  // The first caller wins and its reason is the one logged; the loops and the grace timer may each
  // get here.
  if (stopped_.exchange(true)) return;
  VK_DEBUG(kTarget, "yamux session ended", kv("reason", reason));
  conn_->close();
  keepalive_timer_.cancel();
  close_timer_.cancel();
  for (auto& [id, w] : stream_waiters_) w->notify();
  accept_wake_.notify();
  writer_wake_.notify();
  output_drained_.notify();
  // A payload the writer never took will not be read now; one it holds is returned when its write ends.
  if (!lent_in_flight_) lending_ = false;
  lent_returned_.notify();
  closed_.notify();
}

asio::awaitable<void> Session::wait_closed() {
  co_await on_strand([](Session* s) -> asio::awaitable<int> {
    while (!s->stopped_) {
      co_await s->closed_.wait();
      if (co_await cancelled()) break;
    }
    co_return 0;
  }(this));
}

// The Notifier must exist as long as the handle is in use: do_read() and do_write() take a missing
// one for a reset stream.
ByteStreamPtr Session::make_stream(std::uint32_t id) {
  stream_waiters_.emplace(id, std::make_unique<Notifier>(strand_));
  return std::make_unique<Stream>(shared_from_this(), id);
}

asio::awaitable<Result<ByteStreamPtr>> Session::open_stream() { return on_strand(do_open()); }
asio::awaitable<Result<ByteStreamPtr>> Session::accept_stream() { return on_strand(do_accept()); }

asio::awaitable<Result<ByteStreamPtr>> Session::do_open() {
  if (stopped_ || closing_) co_return make_error("yamux session closed").with_kind(ErrorKind::ConnectionClosed);
  auto id = state_.open_stream();
  if (!id) co_return id.error();
  writer_wake_.notify();
  co_return make_stream(*id);
}

asio::awaitable<Result<ByteStreamPtr>> Session::do_accept() {
  for (;;) {
    // Tested before the closed check, so streams queued before a close are still handed out. One
    // that the peer reset meanwhile is too; its reads then report the reset.
    if (!accept_queue_.empty()) {
      auto id = accept_queue_.front();
      accept_queue_.pop_front();
      co_return make_stream(id);
    }
    if (stopped_ || closing_) co_return make_error("yamux session closed");
    co_await accept_wake_.wait();
    if (co_await cancelled()) co_return make_error("accept cancelled");
  }
}

// Buffered data comes before a reset, end of stream or session failure, so what arrived earlier is
// still delivered. An empty buffer returns at once, because read() gives 0 both for no room and
// for no data.
asio::awaitable<IoResult> Session::do_read(std::uint32_t id, asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  const std::span out(static_cast<std::uint8_t*>(buf.data()), buf.size());
  for (;;) {
    std::size_t n = state_.read(id, out);
    if (n > 0) {
      if (state_.has_output()) writer_wake_.notify();
      co_return IoResult{{}, n};
    }
    auto st = state_.status(id);
    auto waiter = stream_waiters_.find(id);
    if (!st.exists || st.reset || waiter == stream_waiters_.end()) co_return IoResult{asio::error::connection_reset};
    if (st.read_closed) co_return IoResult{asio::error::eof};
    if (stopped_ || state_.failed()) co_return IoResult{asio::error::connection_aborted};
    // While we wait, the reader loop copies this stream's data straight into `out`.
    const bool parked = state_.park_reader(id, out);
    co_await waiter->second->wait();
    // Withdraws `out` from the state before this call can return, since the caller may free it
    // then. If another read was parked already, this one only waited and tries read() again.
    n = parked ? state_.take_parked(id) : 0;
    if (n > 0) {
      // Already in the caller's buffer: returned even when the wait was cancelled.
      if (state_.has_output()) writer_wake_.notify();
      co_return IoResult{{}, n};
    }
    if (co_await cancelled()) co_return IoResult{asio::error::operation_aborted};
  }
}

asio::awaitable<IoResult> Session::do_write(std::uint32_t id, asio::const_buffer buf) {
  const auto* data = static_cast<const std::uint8_t*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    if (stopped_) co_return IoResult{asio::error::connection_aborted, done};
    auto waiter = stream_waiters_.find(id);
    if (waiter == stream_waiters_.end()) co_return IoResult{asio::error::connection_reset, done};
    Notifier* wake = nullptr;
    if (state_.output_size() >= options_.max_pending_output) {
      wake = &output_drained_;
    } else if (auto staged = stage_write(id, std::span(data + done, buf.size() - done)); staged > 0 || stopped_) {
      done += staged;
    } else {
      // One stream at a time lends its buffer: that payload is encrypted straight from the
      // caller's memory. Other streams meanwhile have theirs copied into the queue.
      const bool lend = !lending_;
      // At least 1, because the limit was tested above and a stage_write() that returned 0 queued
      // nothing. With a limit of 1,048,576 and 1,000,000 queued, at most 48,576 bytes of payload
      // go now.
      const std::size_t room = options_.max_pending_output - state_.output_size();
      const auto chunk = std::span(data + done, std::min(buf.size() - done, room));
      auto n = lend ? state_.write_lent(id, chunk) : state_.write(id, chunk);
      if (!n) {
        auto st = state_.status(id);
        co_return IoResult{st.write_closed && !st.reset ? asio::error::broken_pipe : asio::error::connection_reset,
                           done};
      }
      if (*n == 0) {
        // The stream's send window is used up, so what has to come is the peer's WindowUpdate, not
        // room in the output queue.
        wake = waiter->second.get();
      } else {
        writer_wake_.notify();
        if (lend) {
          lending_ = true;
          // The writer loop reads the buffer until it returns it. Cancelled before the writer
          // took it, the payload is copied into the queue instead; once taken, the write is
          // waited for (it ends with the connection at the latest).
          while (lending_) {
            co_await lent_returned_.wait();
            if (!lending_ || lent_in_flight_) continue;
            const bool gave_up = co_await cancelled();
            if (gave_up) {
              state_.copy_lent();
              lending_ = false;
            }
          }
        }
        done += *n;
      }
    }
    if (wake) {
      co_await wake->wait();
      if (co_await cancelled()) co_return IoResult{asio::error::operation_aborted, done};
    }
  }
  co_return IoResult{{}, done};
}

std::size_t Session::stage_write(std::uint32_t id, std::span<const std::uint8_t> data) {
  // Staging clears lending_ further down. Done while the writer still reads another stream's
  // buffer, that would let the lender return too early.
  if (lent_in_flight_) return 0;
  // The frames' headers count against the room too, one per split_send_size of payload.
  const std::size_t room = conn_->stage_capacity();
  const std::size_t queued = state_.output_size();
  if (room <= queued) return 0;
  const std::size_t usable = room - queued;
  const std::size_t split = std::max<std::size_t>(options_.config.split_send_size, 1);
  // usable / split + 1 is an upper bound on the number of frames: with 60,000 usable and a split
  // of 16,384 it gives 3 + 1 = 4 headers, 48 bytes, which leaves 59,952 for payload.
  const std::size_t headers = kHeaderSize * (usable / split + 1);
  if (usable <= headers) return 0;
  auto n = state_.write_lent(id, data.first(std::min(data.size(), usable - headers)));
  if (!n || *n == 0) return 0;
  // Everything queued goes, in order: another stream's lent payload is encrypted here too.
  state_.take_output(stage_batch_);
  stage_buffers_.clear();
  for (const auto& p : stage_batch_.pieces) stage_buffers_.emplace_back(p.data(), p.size());
  if (!conn_->stage(stage_buffers_)) {
    // The channel promised the room: a refusal means it can no longer send at all.
    shutdown("the connection refused output it had room for");
    return 0;
  }
  if (stage_batch_.lent) {
    lending_ = false;
    lent_returned_.notify();
  }
  staged_ = true;
  writer_wake_.notify();
  return *n;
}

// The FIN takes its place behind data already queued, and the call returns without waiting for it
// to be sent.
asio::awaitable<error_code> Session::do_close_write(std::uint32_t id) {
  if (stopped_) co_return asio::error::connection_aborted;
  auto r = state_.close_write(id);
  if (!r) co_return asio::error::connection_reset;
  writer_wake_.notify();
  co_return error_code{};
}

void Session::do_reset(std::uint32_t id) {
  state_.reset(id);
  if (auto it = stream_waiters_.find(id); it != stream_waiters_.end()) it->second->notify();
  writer_wake_.notify();
}

void Session::do_release(std::uint32_t id) {
  state_.release(id);
  stream_waiters_.erase(id);
  writer_wake_.notify();
}

}  // namespace vellumark::libp2p::yamux
