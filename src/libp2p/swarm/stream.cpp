// Streams: the protocol handlers, inbound streams negotiated and handed to them, outbound
// streams opened, and the keep-alive count each stream holds on its connection.
#include "libp2p/swarm/swarm_state.hpp"

#include "libp2p/core/forwarding_stream.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/multistream/select.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Counts the streams that keep a connection from idling out. Its executor is the swarm's
// strand: protocol code that arms timers on a stream's executor stays on that strand.
class TrackedStream final : public ForwardingStream {
 public:
  TrackedStream(ByteStreamPtr inner, std::shared_ptr<Swarm::Connection> conn, bool keep_alive);
  ~TrackedStream() override;
  asio::any_io_executor get_executor() override { return conn_->idle_changed.get_executor(); }

 private:
  // Keeps the connection record, with its muxer and notifier, alive while the stream exists, even
  // after the swarm has dropped the connection from its map.
  std::shared_ptr<Swarm::Connection> conn_;
  bool keep_alive_;
};

// Stands in for a stream where only the keep-alive count matters.
class KeepAliveHold final : public ByteStream {
 public:
  asio::any_io_executor get_executor() override { return asio::system_executor(); }
  // Reads and writes finish at once with an error, so nothing can wait on a hold.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{asio::error::eof, 0}; }
  asio::awaitable<IoResult> write(asio::const_buffer) override { co_return IoResult{asio::error::broken_pipe, 0}; }
  asio::awaitable<boost::system::error_code> close_write() override { co_return boost::system::error_code{}; }
  void close() override {}
};

TrackedStream::TrackedStream(ByteStreamPtr inner, std::shared_ptr<Swarm::Connection> conn, bool keep_alive)
    : ForwardingStream(std::move(inner)), conn_(std::move(conn)), keep_alive_(keep_alive) {
  if (keep_alive_) ++conn_->keep_alive_streams;
}
TrackedStream::~TrackedStream() {
  // Destroy the wrapped stream first. The base class would do so only after conn_ is released, and
  // that may be the last reference to the connection and its muxer.
  inner_.reset();
  // Going from 2 streams to 1 changes nothing else; going from 1 to 0 starts the idle period. The
  // time is set before the notify so that a woken watch reads the new value.
  if (keep_alive_ && --conn_->keep_alive_streams == 0) {
    conn_->idle_since = steady_clock::now();
    conn_->idle_changed.notify();  // the idle watch waits from now
  }
}
}  // namespace

// ---- protocols and streams ------------------------------------------------------------------

void Swarm::set_handler(const std::string& protocol, StreamHandler handler, bool keep_alive) {
  // Replaces an earlier entry for the protocol. Streams already being handled go on with their own
  // copy of the old one.
  handlers_[protocol] = HandlerEntry{std::move(handler), keep_alive};
}

void Swarm::remove_handler(const std::string& protocol) { handlers_.erase(protocol); }

std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out;
  for (auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

ByteStreamPtr Swarm::track(const std::shared_ptr<Connection>& conn, ByteStreamPtr stream, bool keep_alive) {
  return std::make_unique<TrackedStream>(std::move(stream), conn, keep_alive);
}

asio::awaitable<void> Swarm::handle_inbound_stream(std::shared_ptr<Connection> conn, ByteStreamPtr stream) {
  auto self = shared_from_this();
  // This limit is shared by all peers: with the default of 128, a stream arriving while 128
  // negotiate is closed. There is no suspension between this check and the increment, so the count
  // cannot overshoot, and the early returns leave it untouched.
  if (negotiating_inbound_ >= config_.max_negotiating_inbound_streams) {
    VK_DEBUG(kLog, "too many inbound streams negotiating; dropping one", kv("peer_id", conn->info.peer));
    stream->close();
    co_return;
  }
  // Lives in the coroutine frame until the handler ends, so the stream counts against its peer for
  // its whole life and not just while negotiating.
  InboundStreamCount counted(*this, conn->info.peer);
  if (!counted.admitted()) {
    VK_DEBUG(kLog, "inbound stream reset: the peer holds too many streams", kv("peer_id", conn->info.peer));
    stream->close();
    co_return;
  }
  ++negotiating_inbound_;
  multistream::ListenerDriverOptions opts;
  opts.timeout = config_.stream_negotiation_timeout;
  // Declared outside the block so that the result outlives `hold`; the error is a placeholder
  // until the negotiation assigns it.
  Result<multistream::Negotiated> n = make_error("not negotiated");
  {
    // Keeps the connection from idling out while the stream negotiates.
    auto hold = track(conn, std::make_unique<KeepAliveHold>(), true);
    // Whether the stream keeps the connection alive depends on its protocol, unknown until now, so
    // this wrapper does not count and `hold` does. The list of protocols is taken here; later
    // registrations do not affect this negotiation.
    auto op7 = multistream::select_listener(track(conn, std::move(stream), false), protocols(), opts);
    n = co_await std::move(op7);
  }
  --negotiating_inbound_;
  if (!n) {
    VK_DEBUG(kLog, "inbound stream negotiation failed", kv("peer_id", conn->info.peer),
             kv("error", n.error().chain()));
    co_return;
  }
  auto h = handlers_.find(n->protocol);
  // The handler may have been removed, or the connection closed, while the negotiation was
  // suspended.
  if (h == handlers_.end() || conn->closed) co_return;
  if (!counted.add_protocol(n->protocol)) {
    VK_DEBUG(kLog, "inbound stream reset: the peer holds too many streams of its protocol",
             kv("peer_id", conn->info.peer), kv("protocol", n->protocol));
    n->stream->close();
    co_return;
  }
  HandlerEntry entry = h->second;  // the registry may change while the handler runs
  // A second wrapper adds the count for keep-alive protocols. With no other streams the count goes
  // 1 to 0 as `hold` ends and back to 1 here, with no suspension between, and the idle period has
  // restarted meanwhile.
  ByteStreamPtr s = entry.keep_alive ? track(conn, std::move(n->stream), true) : std::move(n->stream);
  // `entry` stays in this frame until the handler finishes, so a handler written as a capturing
  // coroutine lambda can still reach its captures after suspending.
  auto op8 = entry.handler(NegotiatedStream{conn->info, std::move(n->protocol), std::move(s)});
  co_await std::move(op8);
}

asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(PeerId peer, std::vector<std::string> protocols,
                                                             bool keep_alive) {
  auto self = shared_from_this();
  auto op9 = connect(peer);
  auto c = co_await std::move(op9);
  if (!c) co_return c.error();
  // Goes on by id, so the connection is looked up again; if it has gone by then, the caller gets a
  // ConnectionClosed error.
  auto op = open_stream(c->id, std::move(protocols), keep_alive);
  co_return co_await std::move(op);
}

asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(ConnectionId id, std::vector<std::string> protocols,
                                                             bool keep_alive, bool lazy) {
  auto self = shared_from_this();
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return make_error("no such connection").with_kind(ErrorKind::ConnectionClosed);
  // Take a reference of our own: the map entry may be erased while we wait for the muxer, which
  // would invalidate `it`.
  auto conn = it->second;
  auto s = co_await conn->muxer->open_stream();
  if (!s) co_return s.error().context("open stream");
  multistream::DialerOptions opts;
  opts.lazy = lazy;
  opts.timeout = config_.stream_negotiation_timeout;
  // Wrapped before negotiating, so with keep_alive true the stream already holds the connection
  // during the exchange and needs no separate hold as inbound streams do.
  auto op10 = multistream::select_dialer(track(conn, std::move(*s), keep_alive), std::move(protocols), opts);
  auto n = co_await std::move(op10);
  if (!n) co_return n.error();
  co_return NegotiatedStream{conn->info, std::move(n->protocol), std::move(n->stream)};
}

}  // namespace vellumark::libp2p::swarm
