// A yamux session over a ByteStream: one reader loop, one writer loop and an optional keep-alive
// loop, all on the session's strand, which alone touches the SessionState. Streams are
// ByteStreams whose calls hop onto that strand; close_write() sends FIN, close() sends RST.
// Where the connection's executor is a strand already (a host running on one), the session
// uses it: callers on that strand then reach the session without a hop.
//
//   auto session = yamux::Session::start(std::move(secure_channel), yamux::Mode::Client);
//   auto stream = co_await session->open_stream();     // or accept_stream()
//   ...
//   session->close();                                  // GoAway, flush, close the connection
#pragma once

#include "common/error.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/yamux/session_state.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string_view>

namespace vellumark::libp2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct SessionOptions {
  Config config;
  // A ping goes out this often; one still unanswered at the next tick ends the session. 0: off.
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(30);
  // Inbound streams waiting for accept_stream(); more are reset.
  std::size_t accept_backlog = 128;
  // Stream writers pause while more than this is queued for the connection.
  std::size_t max_pending_output = 1024 * 1024;
  // How long close() waits for the GoAway to flush.
  std::chrono::steady_clock::duration close_grace = std::chrono::seconds(5);
};

class Session : public std::enable_shared_from_this<Session> {
 public:

  static std::shared_ptr<Session> start(ByteStreamPtr connection, Mode mode, SessionOptions options = {});

  boost::asio::awaitable<Result<ByteStreamPtr>> open_stream();
  // Waits for the peer's next stream; fails once the session is closed.
  boost::asio::awaitable<Result<ByteStreamPtr>> accept_stream();

  // A protected session's windows may come out of the budget's reserved share.
  void set_protected(bool is_protected);
  // Sends GoAway, lets pending output flush (bounded by close_grace), then closes the connection.
  void close();
  // Completes once the connection is closed, for whatever reason.
  boost::asio::awaitable<void> wait_closed();
  bool is_closed() const { return stopped_.load(); }

  Session(ByteStreamPtr connection, Mode mode, SessionOptions options);  // use start()

 private:
  class Stream;
  friend class Stream;

  template <class T>
  boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> op);

  boost::asio::awaitable<void> reader_loop();
  boost::asio::awaitable<void> writer_loop();
  boost::asio::awaitable<void> keepalive_loop();
  boost::asio::awaitable<void> grace_timer();
  void process_events();
  void shutdown(std::string reason);
  void begin_close();
  ByteStreamPtr make_stream(std::uint32_t id);

  boost::asio::awaitable<Result<ByteStreamPtr>> do_open();
  boost::asio::awaitable<Result<ByteStreamPtr>> do_accept();
  boost::asio::awaitable<IoResult> do_read(std::uint32_t id, boost::asio::mutable_buffer buf);
  boost::asio::awaitable<IoResult> do_write(std::uint32_t id, boost::asio::const_buffer buf);
  // Hands as much of `data` as the connection can stage right now to it, with everything
  // queued before it (see ByteStream::stage); returns how much of `data` went. The writer loop
  // then only has to send it, and the caller goes on at once instead of lending its buffer.
  std::size_t stage_write(std::uint32_t id, std::span<const std::uint8_t> data);
  boost::asio::awaitable<boost::system::error_code> do_close_write(std::uint32_t id);
  void do_reset(std::uint32_t id);
  void do_release(std::uint32_t id);

  ByteStreamPtr conn_;
  boost::asio::any_io_executor strand_;
  SessionOptions options_;
  SessionState state_;
  std::map<std::uint32_t, std::unique_ptr<Notifier>> stream_waiters_;
  std::deque<std::uint32_t> accept_queue_;
  Notifier accept_wake_;
  Notifier writer_wake_;
  Notifier output_drained_;
  Notifier lent_returned_;
  Notifier closed_;
  boost::asio::steady_timer keepalive_timer_;
  boost::asio::steady_timer close_timer_;
  // A stream writer's payload is queued by reference (one at a time); the writer loop has it
  // while lent_in_flight_, and that stream writer returns only once lending_ is false again.
  bool lending_ = false;
  bool lent_in_flight_ = false;
  bool staged_ = false;  // the connection holds staged output the writer loop has yet to send
  SessionState::Pieces stage_batch_;
  std::vector<boost::asio::const_buffer> stage_buffers_;
  bool closing_ = false;
  bool reading_done_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace vellumark::libp2p::yamux
