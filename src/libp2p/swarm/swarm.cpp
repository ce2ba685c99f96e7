#include "libp2p/swarm/swarm.hpp"

#include "common/log.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/swarm/interfaces.hpp"
#include "libp2p/swarm/limits.hpp"
#include "libp2p/core/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "libp2p::swarm";
// Events waiting for the owner's queue; past it a new one is dropped.

// Forwards to the stream below and lets a deadline tear it down from outside, whichever
// layer owns it by then. The handle goes blank when the stream is destroyed. Its executor is
// the swarm's strand, so the layers above keep their timers there.
class GuardedStream final : public ByteStream {
 public:
  GuardedStream(ByteStreamPtr inner, std::shared_ptr<ByteStream*> handle, asio::any_io_executor ex)
      : inner_(std::move(inner)), handle_(std::move(handle)), ex_(std::move(ex)) {
    *handle_ = inner_.get();
  }
  ~GuardedStream() override { *handle_ = nullptr; }
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override { return inner_->read_some(buf); }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }
  asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<ByteStream*> handle_;
  asio::any_io_executor ex_;
};

}  // namespace

struct Swarm::Connection {
  ConnectionInfo info;
  MuxerPtr muxer;
  std::size_t keep_alive_streams = 0;
  steady_clock::time_point idle_since = steady_clock::now();
  bool closed = false;
  std::string close_cause;
  Notifier idle_changed;  // the last keep-alive stream ended, or the connection closed

  Connection(ConnectionInfo i, MuxerPtr m, asio::any_io_executor ex)
      : info(std::move(i)), muxer(std::move(m)), idle_changed(ex) {}
};

struct Swarm::PendingDial {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;
  std::size_t next = 0;
  std::size_t workers = 0;
  std::vector<std::string> errors;
  std::shared_ptr<Connection> winner;
  bool finished = false;
  std::optional<Result<ConnectionInfo>> result;
  Role upgrade_role = Role::Dialer;
  Notifier done;
  explicit PendingDial(asio::any_io_executor ex) : done(ex) {}
};

struct Swarm::ListenerEntry {
  transport::ListenerPtr listener;
  Multiaddr bound;
  bool closed = false;
};

// One inbound handshake slot. `stream` is the raw stream while it lives, so the slot can be
// given up from outside; `heard` turns true with the peer's first byte.
struct Swarm::PendingInbound {
  ByteStream* stream = nullptr;
  bool heard = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  void close() {
    if (stream) stream->close();
  }
};

namespace {

// Marks its slot as heard once the peer sends its first byte.
class FirstByteStream final : public ByteStream {
 public:
  FirstByteStream(ByteStreamPtr inner, std::shared_ptr<Swarm::PendingInbound> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {
    slot_->stream = inner_.get();
  }
  ~FirstByteStream() override { slot_->stream = nullptr; }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    auto r = co_await inner_->read_some(buf);
    if (r.bytes > 0) slot_->heard = true;
    co_return r;
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }
  asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<Swarm::PendingInbound> slot_;
};

// Counts the streams that keep a connection from idling out. Its executor is the swarm's
// strand: protocol code that arms timers on a stream's executor stays on that strand.
class TrackedStream final : public ByteStream {
 public:
  TrackedStream(ByteStreamPtr inner, std::shared_ptr<Swarm::Connection> conn, bool keep_alive);
  ~TrackedStream() override;
  asio::any_io_executor get_executor() override { return conn_->idle_changed.get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override { return inner_->read_some(buf); }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }
  asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<Swarm::Connection> conn_;
  bool keep_alive_;
};

// Stands in for a stream where only the keep-alive count matters.
class KeepAliveHold final : public ByteStream {
 public:
  asio::any_io_executor get_executor() override { return asio::system_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{asio::error::eof, 0}; }
  asio::awaitable<IoResult> write(asio::const_buffer) override { co_return IoResult{asio::error::broken_pipe, 0}; }
  asio::awaitable<boost::system::error_code> close_write() override { co_return boost::system::error_code{}; }
  void close() override {}
};

}  // namespace
}  // namespace vellumark::libp2p::swarm

// TrackedStream needs the full Connection type, defined above.
namespace vellumark::libp2p::swarm {
namespace {
TrackedStream::TrackedStream(ByteStreamPtr inner, std::shared_ptr<Swarm::Connection> conn, bool keep_alive)
    : inner_(std::move(inner)), conn_(std::move(conn)), keep_alive_(keep_alive) {
  if (keep_alive_) ++conn_->keep_alive_streams;
}
TrackedStream::~TrackedStream() {
  inner_.reset();
  if (keep_alive_ && --conn_->keep_alive_streams == 0) {
    conn_->idle_since = steady_clock::now();
    conn_->idle_changed.notify();  // the idle watch waits from now
  }
}
}  // namespace

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor ex, PeerId local_peer, transport::TransportPtr transport,
                                     UpgraderPtr upgrader, EventSink<SwarmEvent> events, SwarmConfig config) {
  return std::make_shared<Swarm>(std::move(ex), std::move(local_peer), std::move(transport), std::move(upgrader),
                                 std::move(events), config);
}

Swarm::Swarm(asio::any_io_executor ex, PeerId local_peer, transport::TransportPtr transport, UpgraderPtr upgrader,
             EventSink<SwarmEvent> events, SwarmConfig config)
    : ex_(std::move(ex)),
      local_peer_(std::move(local_peer)),
      transport_(std::move(transport)),
      upgrader_(std::move(upgrader)),
      events_(std::move(events)),
      config_(config),
      address_book_(config.address_book_peers) {}

Swarm::~Swarm() {
  for (auto& l : listeners_) l->listener->close();
  for (auto& [id, c] : connections_) c->muxer->close();
}

// ---- events ---------------------------------------------------------------------------------

void Swarm::emit(SwarmEvent event) {
  // Failed connections say nothing the owner must act on; while the owner is behind, newer ones
  // are dropped, so that a peer making connections fail cannot grow the backlog. Events about
  // connections and addresses are kept: the connection limits bound them.
  const bool droppable =
      std::holds_alternative<IncomingConnectionError>(event) || std::holds_alternative<OutgoingConnectionError>(event);
  if (droppable && outbox_.size() >= config_.max_pending_events) {
    VK_DEBUG(kLog, "connection error event dropped: event backlog full");
    return;
  }
  outbox_.push_back(std::move(event));
  if (pumping_) return;
  pumping_ = true;
  spawn_detached(ex_, pump_events(), "swarm event pump");
}

asio::awaitable<void> Swarm::pump_events() {
  auto self = shared_from_this();
  while (!outbox_.empty()) {
    SwarmEvent e = std::move(outbox_.front());
    outbox_.pop_front();
    auto op1 = events_(std::move(e));
    co_await std::move(op1);
  }
  pumping_ = false;
}

// ---- listening ------------------------------------------------------------------------------

Result<Multiaddr> Swarm::listen(const Multiaddr& addr) {
  if (shut_down_) return make_error("the host is shut down");
  if (!transport_->can_listen(addr)) return make_error(fmt::format("no transport can listen on {}", addr));
  auto l = transport_->listen(addr);
  if (!l) return l.error();
  auto entry = std::make_shared<ListenerEntry>();
  entry->bound = (*l)->local_addr();
  entry->listener = std::move(*l);
  listeners_.push_back(entry);
  for (auto& a : expand_unspecified(entry->bound)) emit(NewListenAddr{a});
  spawn_detached(ex_, accept_loop(entry), "accept loop");
  return entry->bound;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (auto& l : listeners_) {
    if (l->closed) continue;
    for (auto& a : expand_unspecified(l->bound)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

void Swarm::add_external_address(const Multiaddr& addr) {
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return;
  if (external_.size() >= kMaxExternalAddresses) {
    VK_DEBUG(kLog, "external address set full; dropping a new address", kv("addr", addr));
    return;
  }
  external_.push_back(addr);
  emit(ExternalAddrConfirmed{addr});
}

asio::awaitable<void> Swarm::accept_loop(std::shared_ptr<ListenerEntry> entry) {
  auto self = shared_from_this();
  while (!entry->closed && !shut_down_) {
    auto c = co_await entry->listener->accept();
    if (!c) {
      if (entry->closed || shut_down_) break;
      VK_WARN(kLog, "accept failed", kv("addr", entry->bound), kv("error", c.error().chain()));
      // Out of descriptors and the like: back off a little instead of spinning.
      asio::steady_timer t(ex_, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto slot = take_inbound_slot();
    if (!slot) {
      VK_DEBUG(kLog, "incoming connection dropped: too many handshakes in progress", kv("addr", c->remote_addr));
      c->stream->close();
      continue;
    }
    spawn_detached(ex_, handle_inbound(std::move(*c), std::move(slot)), "inbound connection");
  }
}

std::shared_ptr<Swarm::PendingInbound> Swarm::take_inbound_slot() {
  if (pending_incoming_.size() >= config_.max_pending_incoming) {
    // Oldest first: the silent, else those stalled past the grace.
    auto victim = std::find_if(pending_incoming_.begin(), pending_incoming_.end(),
                               [](const auto& p) { return !p->heard; });
    if (victim == pending_incoming_.end()) {
      const auto stalled_since = std::chrono::steady_clock::now() - config_.inbound_handshake_grace;
      victim = std::find_if(pending_incoming_.begin(), pending_incoming_.end(),
                            [&](const auto& p) { return p->since <= stalled_since; });
    }
    if (victim == pending_incoming_.end()) return nullptr;
    VK_DEBUG(kLog, "incoming handshake closed to make room for a new one", kv("silent", !(*victim)->heard));
    auto oldest = *victim;
    pending_incoming_.erase(victim);
    oldest->close();
  }
  auto slot = std::make_shared<PendingInbound>();
  pending_incoming_.push_back(slot);
  return slot;
}

asio::awaitable<void> Swarm::handle_inbound(transport::Connection raw, std::shared_ptr<PendingInbound> slot) {
  auto self = shared_from_this();
  Multiaddr local = raw.local_addr, remote = raw.remote_addr;
  auto watched = std::make_unique<FirstByteStream>(std::move(raw.stream), slot);
  // A peer that stays silent past the first-byte deadline gives its slot back early.
  auto timer = std::make_shared<asio::steady_timer>(ex_, config_.inbound_first_byte_timeout);
  timer->async_wait([slot, timer](boost::system::error_code ec) {
    if (!ec && !slot->heard) slot->close();
  });
  auto op2 = upgrade_with_deadline(std::move(watched), Role::Listener, std::nullopt);
  auto up = co_await std::move(op2);
  timer->cancel();
  std::erase(pending_incoming_, slot);
  if (!up) {
    VK_DEBUG(kLog, "incoming connection failed", kv("addr", remote), kv("error", up.error().chain()));
    emit(IncomingConnectionError{local, remote, up.error().chain()});
    co_return;
  }
  if (shut_down_ || up->peer == local_peer_) {
    up->muxer->close();
    if (!shut_down_) emit(IncomingConnectionError{local, remote, "the remote peer is ourselves"});
    co_return;
  }
  if (auto why = over_connection_limit(up->peer, Role::Listener)) {
    VK_DEBUG(kLog, "incoming connection closed", kv("peer_id", up->peer), kv("addr", remote), kv("why", *why));
    up->muxer->close();
    co_return;
  }
  add_connection(std::move(*up), Role::Listener, std::move(local), std::move(remote));
}

std::size_t Swarm::established(Role role) const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [role](const auto& kv) { return kv.second->info.role == role; }));
}

std::optional<std::string> Swarm::over_connection_limit(const PeerId& peer, Role role) const {
  if (auto it = by_peer_.find(peer); it != by_peer_.end() && it->second.size() >= config_.max_established_per_peer) {
    return "connection limit per peer reached";
  }
  if (protected_.contains(peer)) return std::nullopt;
  const bool inbound = role == Role::Listener;
  const std::size_t limit = inbound ? config_.max_established_incoming : config_.max_established_outgoing;
  if (established(role) >= limit) {
    return inbound ? "incoming connection limit reached" : "outgoing connection limit reached";
  }
  return std::nullopt;
}

// ---- upgrade --------------------------------------------------------------------------------

asio::awaitable<Result<UpgradedConnection>> Swarm::upgrade_with_deadline(ByteStreamPtr raw, Role role,
                                                                          std::optional<PeerId> expected) {
  auto handle = std::make_shared<ByteStream*>(nullptr);
  auto fired = std::make_shared<bool>(false);
  auto guarded = std::make_unique<GuardedStream>(std::move(raw), handle, ex_);
  auto timer = std::make_shared<asio::steady_timer>(ex_, config_.setup_timeout);
  timer->async_wait([handle, fired, timer](boost::system::error_code ec) {
    if (ec || *handle == nullptr) return;
    *fired = true;
    (*handle)->close();
  });
  auto op3 = upgrader_->upgrade(std::move(guarded), role, std::move(expected));
  auto r = co_await std::move(op3);
  timer->cancel();
  if (*fired) {
    if (r) r->muxer->close();
    co_return make_error("connection set-up timed out");
  }
  co_return r;
}

// ---- dialing --------------------------------------------------------------------------------

Result<void> Swarm::dial(const Multiaddr& addr) {
  std::optional<PeerId> peer;
  if (auto bytes = addr.peer_id()) {
    auto p = PeerId::from_bytes(*bytes);
    if (!p) return p.error().context("dial: bad /p2p component");
    peer = std::move(*p);
  }
  return start_dial(peer, {addr});
}

Result<void> Swarm::dial(const PeerId& peer, std::vector<Multiaddr> addrs) {
  return start_dial(peer, std::move(addrs));
}

Result<void> Swarm::start_dial(const std::optional<PeerId>& peer, std::vector<Multiaddr> addrs) {
  if (shut_down_) return make_error("the host is shut down");
  if (peer && *peer == local_peer_) return make_error("dial refused: the address names the local peer");
  if (peer) {
    for (auto& a : addresses_of(*peer)) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  std::vector<Multiaddr> usable;
  std::string refusal;
  for (auto& a : addrs) {
    if (auto id = a.peer_id()) {
      auto p = PeerId::from_bytes(*id);
      if (!p || (peer && *p != *peer)) {
        refusal = fmt::format("{} names another peer", a);
        continue;
      }
      if (*p == local_peer_) return make_error("dial refused: the address names the local peer");
    }
    if (!transport_->can_dial(a)) {
      refusal = fmt::format("no transport for {}", a);
      continue;
    }
    Multiaddr target = a.without_peer_id();
    // A circuit address names its destination in the trailing /p2p, which the relay needs.
    if (peer && target.contains(multiaddr::Code::P2pCircuit)) {
      target = target.encapsulate(multiaddr::Component::from_value(multiaddr::Code::P2p, peer->to_bytes()).value());
    }
    usable.push_back(std::move(target));
  }
  if (usable.empty()) {
    if (!refusal.empty()) return make_error(std::move(refusal));
    return make_error(peer ? fmt::format("no addresses known for peer {}", *peer) : std::string("no address to dial"));
  }
  if (peer && pending_dials_.contains(*peer)) return Result<void>{};  // joins the dial under way
  auto pending = std::make_shared<PendingDial>(ex_);
  pending->peer = peer;
  pending->addrs = std::move(usable);
  if (peer) pending_dials_[*peer] = pending;
  std::size_t workers = std::min(pending->addrs.size(), std::max<std::size_t>(1, config_.dial_concurrency_per_peer));
  pending->workers = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    spawn_detached(ex_, run_dial(peer, pending), "dial");
  }
  return Result<void>{};
}

asio::awaitable<void> Swarm::run_dial(std::optional<PeerId> expected, std::shared_ptr<PendingDial> pending) {
  auto self = shared_from_this();
  while (!pending->winner && pending->next < pending->addrs.size() && !shut_down_) {
    Multiaddr addr = pending->addrs[pending->next++];
    auto op4 = dial_one(addr, expected, pending);
    auto r = co_await std::move(op4);
    if (!r) {
      pending->errors.push_back(fmt::format("{}: {}", addr, r.error().chain()));
      continue;
    }
    if (!*r) continue;  // another attempt won first
    pending->winner = *r;
  }
  if (--pending->workers > 0) co_return;
  pending->finished = true;
  if (pending->peer) {
    auto it = pending_dials_.find(*pending->peer);
    if (it != pending_dials_.end() && it->second == pending) pending_dials_.erase(it);
  }
  if (pending->winner) {
    pending->result = Result<ConnectionInfo>(pending->winner->info);
  } else {
    std::string text;
    if (shut_down_ && pending->errors.empty()) text = "the host is shut down";
    for (auto& e : pending->errors) text += (text.empty() ? "" : "; ") + e;
    VK_DEBUG(kLog, "dial failed", kv("error", text));
    emit(OutgoingConnectionError{pending->peer, text, pending->addrs});
    pending->result = Result<ConnectionInfo>(make_error(text));
  }
  pending->done.notify();
}

asio::awaitable<Result<std::shared_ptr<Swarm::Connection>>> Swarm::dial_one(Multiaddr addr,
                                                                            std::optional<PeerId> expected,
                                                                            std::shared_ptr<PendingDial> pending) {
  auto op5 = transport_->dial(addr);
  auto raw = co_await std::move(op5);
  if (!raw) co_return raw.error();
  Multiaddr local = raw->local_addr;
  auto op6 = upgrade_with_deadline(std::move(raw->stream), pending->upgrade_role, expected);
  auto up = co_await std::move(op6);
  if (!up) co_return up.error();
  if (up->peer == local_peer_) {
    up->muxer->close();
    co_return make_error("the remote peer is ourselves");
  }
  if (expected && up->peer != *expected) {  // the upgrader should have refused already
    up->muxer->close();
    co_return make_error(fmt::format("peer id mismatch: expected {}, got {}", *expected, up->peer));
  }
  if (pending->winner || shut_down_) {
    up->muxer->close();
    co_return std::shared_ptr<Connection>{};
  }
  if (auto why = over_connection_limit(up->peer, Role::Dialer)) {
    up->muxer->close();
    co_return make_error(std::move(*why));
  }
  address_book_.add(up->peer, addr);
  co_return add_connection(std::move(*up), Role::Dialer, std::move(local), std::move(addr));
}

asio::awaitable<Result<ConnectionInfo>> Swarm::connect(PeerId peer) {
  auto self = shared_from_this();
  if (auto conns = connections(peer); !conns.empty()) co_return conns.front();
  std::shared_ptr<PendingDial> pending;
  if (auto it = pending_dials_.find(peer); it != pending_dials_.end()) {
    pending = it->second;
  } else {
    if (auto r = start_dial(peer, {}); !r) co_return r.error();
    auto it2 = pending_dials_.find(peer);
    if (it2 == pending_dials_.end()) co_return make_error("dial did not start");
    pending = it2->second;
  }
  while (!pending->finished) co_await pending->done.wait();
  if (pending->result->has_value()) {
    // The winning connection may have closed again meanwhile.
    if (auto conns = connections(peer); !conns.empty()) co_return conns.front();
    co_return make_error("connection closed right after it was established");
  }
  co_return pending->result->error();
}

asio::awaitable<Result<ConnectionInfo>> Swarm::dial_with_role(PeerId peer, std::vector<Multiaddr> addrs,
                                                              Role upgrade_role) {
  auto self = shared_from_this();
  if (shut_down_) co_return make_error("the host is shut down");
  if (peer == local_peer_) co_return make_error("dial refused: the address names the local peer");
  std::vector<Multiaddr> usable;
  std::string refusal = "no address to dial";
  for (auto& a : addrs) {
    if (auto id = a.peer_id()) {
      auto p = PeerId::from_bytes(*id);
      if (!p || *p != peer) {
        refusal = fmt::format("{} names another peer", a);
        continue;
      }
    }
    if (!transport_->can_dial(a)) {
      refusal = fmt::format("no transport for {}", a);
      continue;
    }
    Multiaddr plain = a.without_peer_id();
    if (std::find(usable.begin(), usable.end(), plain) == usable.end()) usable.push_back(std::move(plain));
  }
  if (usable.empty()) co_return make_error(std::move(refusal));
  // Not entered in pending_dials_: it neither joins nor blocks the peer's ordinary dials.
  auto pending = std::make_shared<PendingDial>(ex_);
  pending->peer = peer;
  pending->addrs = std::move(usable);
  pending->upgrade_role = upgrade_role;
  pending->workers = std::min(pending->addrs.size(), std::max<std::size_t>(1, config_.dial_concurrency_per_peer));
  for (std::size_t i = 0; i < pending->workers; ++i) spawn_detached(ex_, run_dial(peer, pending), "dial");
  while (!pending->finished) co_await pending->done.wait();
  if (!pending->result->has_value()) co_return pending->result->error();
  if (pending->winner->closed) co_return make_error("connection closed right after it was established");
  co_return pending->winner->info;
}

asio::awaitable<Result<ConnectionInfo>> Swarm::dial_new_connection(PeerId peer, std::vector<Multiaddr> addrs) {
  auto op = dial_with_role(std::move(peer), std::move(addrs), Role::Dialer);
  co_return co_await std::move(op);
}

bool Swarm::can_dial(const Multiaddr& addr) const { return transport_->can_dial(addr); }

// ---- connections ----------------------------------------------------------------------------

std::shared_ptr<Swarm::Connection> Swarm::add_connection(UpgradedConnection up, Role role, Multiaddr local,
                                                         Multiaddr remote) {
  ConnectionInfo info{next_connection_id_++, up.peer, role, std::move(local), remote.without_peer_id()};
  auto conn = std::make_shared<Connection>(info, std::move(up.muxer), ex_);
  if (protected_.contains(info.peer)) conn->muxer->set_protected(true);
  connections_.emplace(info.id, conn);
  auto& ids = by_peer_[info.peer];
  ids.push_back(info.id);
  std::size_t count = ids.size();
  VK_DEBUG(kLog, "connection established", kv("peer_id", info.peer), kv("role", info.role),
           kv("addr", info.remote_addr), kv("connections", count));
  spawn_detached(ex_, run_connection(conn), "connection");
  spawn_detached(ex_, idle_watch(conn), "idle watch");
  emit(ConnectionEstablished{info.peer, info.id, info.role, info.remote_addr, count});
  auto observers = observers_;
  for (auto& w : observers) {
    if (auto o = w.lock()) o->on_connection_established(info, count);
  }
  return conn;
}

asio::awaitable<void> Swarm::run_connection(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await conn->muxer->accept_stream();
    if (!s) {
      remove_connection(conn, conn->close_cause.empty() ? s.error().chain() : conn->close_cause);
      co_return;
    }
    if (conn->closed) co_return;
    spawn_detached(ex_, handle_inbound_stream(conn, std::move(*s)), "inbound stream");
  }
}

asio::awaitable<void> Swarm::idle_watch(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  while (!conn->closed) {
    auto deadline = steady_clock::time_point::max();
    if (conn->keep_alive_streams == 0) {
      deadline = conn->idle_since + config_.idle_timeout;
      if (steady_clock::now() >= deadline) {
        conn->close_cause = "idle timeout";
        close_connection(conn->info.id);
        co_return;
      }
    }
    co_await conn->idle_changed.wait_until(deadline);
  }
}

void Swarm::remove_connection(const std::shared_ptr<Connection>& conn, const std::string& cause) {
  if (conn->closed) return;
  conn->closed = true;
  conn->idle_changed.notify();
  conn->muxer->close();
  connections_.erase(conn->info.id);
  std::size_t remaining = 0;
  if (auto it = by_peer_.find(conn->info.peer); it != by_peer_.end()) {
    std::erase(it->second, conn->info.id);
    remaining = it->second.size();
    if (remaining == 0) by_peer_.erase(it);
  }
  VK_DEBUG(kLog, "connection closed", kv("peer_id", conn->info.peer), kv("remaining", remaining),
           kv("cause", cause));
  emit(ConnectionClosed{conn->info.peer, conn->info.id, conn->info.role, conn->info.remote_addr, remaining, cause});
  auto observers = observers_;
  for (auto& w : observers) {
    if (auto o = w.lock()) o->on_connection_closed(conn->info, remaining);
  }
}

void Swarm::close_connection(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto conn = it->second;
  if (conn->close_cause.empty()) conn->close_cause = "closed by us";
  remove_connection(conn, conn->close_cause);
}

void Swarm::disconnect(const PeerId& peer) {
  for (auto& c : connections(peer)) close_connection(c.id);
}

void Swarm::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& l : listeners_) {
    l->closed = true;
    l->listener->close();
  }
  std::vector<ConnectionId> ids;
  for (auto& [id, c] : connections_) ids.push_back(id);
  for (auto id : ids) {
    if (auto it = connections_.find(id); it != connections_.end()) it->second->close_cause = "host shut down";
    close_connection(id);
  }
}

bool Swarm::is_connected(const PeerId& peer) const { return by_peer_.contains(peer); }

std::vector<ConnectionInfo> Swarm::connections(const PeerId& peer) const {
  std::vector<ConnectionInfo> out;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    for (auto id : it->second) out.push_back(connections_.at(id)->info);
  }
  return out;
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (auto& [peer, ids] : by_peer_) out.push_back(peer);
  return out;
}

std::optional<ConnectionInfo> Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second->info;
}

// ---- address book ---------------------------------------------------------------------------

void Swarm::add_address_source(std::function<std::vector<Multiaddr>(const PeerId&)> source) {
  address_sources_.push_back(std::move(source));
}

std::vector<Multiaddr> Swarm::addresses_of(const PeerId& peer) const {
  auto out = address_book_.get(peer);
  for (auto& src : address_sources_) {
    for (auto& a : src(peer)) {
      Multiaddr plain = a.without_peer_id();
      if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
    }
  }
  return out;
}

// ---- protocols and streams ------------------------------------------------------------------

void Swarm::set_handler(const std::string& protocol, StreamHandler handler, bool keep_alive) {
  handlers_[protocol] = HandlerEntry{std::move(handler), keep_alive};
}

void Swarm::remove_handler(const std::string& protocol) { handlers_.erase(protocol); }

void Swarm::limit_inbound_streams(const std::string& protocol, std::size_t per_peer) {
  if (per_peer == 0) {
    inbound_limits_.erase(protocol);
  } else {
    inbound_limits_[protocol] = per_peer;
  }
}

void Swarm::protect_peer(const PeerId& peer) {
  protected_.insert(peer);
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    for (auto id : it->second) connections_.at(id)->muxer->set_protected(true);
  }
}

void Swarm::unprotect_peer(const PeerId& peer) {
  if (protected_.erase(peer) == 0) return;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) {
    for (auto id : it->second) connections_.at(id)->muxer->set_protected(false);
  }
}

// Counts one inbound stream of a peer for as long as it lives; the protocol is added once
// negotiated. Refuses (admitted() false) when the peer is over a limit.
class Swarm::InboundStreamCount {
 public:
  InboundStreamCount(Swarm& swarm, const PeerId& peer) : swarm_(swarm), peer_(peer) {
    if (swarm_.protected_.contains(peer_)) return;  // protected peers are not counted
    auto& count = swarm_.inbound_streams_[peer_];
    if (count.total >= swarm_.config_.max_inbound_streams_per_peer) {
      if (count.total == 0) swarm_.inbound_streams_.erase(peer_);
      admitted_ = false;
      return;
    }
    ++count.total;
    counted_ = true;
  }
  // Adds the negotiated protocol; false when the peer holds its limit of that protocol already.
  bool add_protocol(const std::string& protocol) {
    if (!counted_) return true;
    auto limit = swarm_.inbound_limits_.find(protocol);
    auto& count = swarm_.inbound_streams_[peer_];
    std::size_t& n = count.by_protocol[protocol];
    if (limit != swarm_.inbound_limits_.end() && n >= limit->second) {
      if (n == 0) count.by_protocol.erase(protocol);
      return false;
    }
    ++n;
    protocol_ = protocol;
    return true;
  }
  bool admitted() const { return admitted_; }
  ~InboundStreamCount() {
    if (!counted_) return;
    auto it = swarm_.inbound_streams_.find(peer_);
    if (it == swarm_.inbound_streams_.end()) return;
    if (protocol_) {
      if (auto p = it->second.by_protocol.find(*protocol_); p != it->second.by_protocol.end() && --p->second == 0) {
        it->second.by_protocol.erase(p);
      }
    }
    if (--it->second.total == 0) swarm_.inbound_streams_.erase(it);
  }
  InboundStreamCount(const InboundStreamCount&) = delete;
  InboundStreamCount& operator=(const InboundStreamCount&) = delete;

 private:
  Swarm& swarm_;
  PeerId peer_;
  bool admitted_ = true;
  bool counted_ = false;
  std::optional<std::string> protocol_;
};

std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out;
  for (auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Swarm::add_observer(std::weak_ptr<ConnectionObserver> observer) { observers_.push_back(std::move(observer)); }

ByteStreamPtr Swarm::track(const std::shared_ptr<Connection>& conn, ByteStreamPtr stream, bool keep_alive) {
  return std::make_unique<TrackedStream>(std::move(stream), conn, keep_alive);
}

asio::awaitable<void> Swarm::handle_inbound_stream(std::shared_ptr<Connection> conn, ByteStreamPtr stream) {
  auto self = shared_from_this();
  if (negotiating_inbound_ >= config_.max_negotiating_inbound_streams) {
    VK_DEBUG(kLog, "too many inbound streams negotiating; dropping one", kv("peer_id", conn->info.peer));
    stream->close();
    co_return;
  }
  InboundStreamCount counted(*this, conn->info.peer);
  if (!counted.admitted()) {
    VK_DEBUG(kLog, "inbound stream reset: the peer holds too many streams", kv("peer_id", conn->info.peer));
    stream->close();
    co_return;
  }
  ++negotiating_inbound_;
  multistream::ListenerDriverOptions opts;
  opts.timeout = config_.stream_negotiation_timeout;
  Result<multistream::Negotiated> n = make_error("not negotiated");
  {
    // Keeps the connection from idling out while the stream negotiates.
    auto hold = track(conn, std::make_unique<KeepAliveHold>(), true);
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
  if (h == handlers_.end() || conn->closed) co_return;
  if (!counted.add_protocol(n->protocol)) {
    VK_DEBUG(kLog, "inbound stream reset: the peer holds too many streams of its protocol",
             kv("peer_id", conn->info.peer), kv("protocol", n->protocol));
    n->stream->close();
    co_return;
  }
  HandlerEntry entry = h->second;  // the registry may change while the handler runs
  ByteStreamPtr s = entry.keep_alive ? track(conn, std::move(n->stream), true) : std::move(n->stream);
  auto op8 = entry.handler(NegotiatedStream{conn->info, std::move(n->protocol), std::move(s)});
  co_await std::move(op8);
}

asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(PeerId peer, std::vector<std::string> protocols,
                                                             bool keep_alive) {
  auto self = shared_from_this();
  auto op9 = connect(peer);
  auto c = co_await std::move(op9);
  if (!c) co_return c.error();
  auto op = open_stream(c->id, std::move(protocols), keep_alive);
  co_return co_await std::move(op);
}

asio::awaitable<Result<NegotiatedStream>> Swarm::open_stream(ConnectionId id, std::vector<std::string> protocols,
                                                             bool keep_alive, bool lazy) {
  auto self = shared_from_this();
  auto it = connections_.find(id);
  if (it == connections_.end()) co_return make_error("no such connection");
  auto conn = it->second;
  auto s = co_await conn->muxer->open_stream();
  if (!s) co_return s.error().context("open stream");
  multistream::DialerOptions opts;
  opts.lazy = lazy;
  opts.timeout = config_.stream_negotiation_timeout;
  auto op10 = multistream::select_dialer(track(conn, std::move(*s), keep_alive), std::move(protocols), opts);
  auto n = co_await std::move(op10);
  if (!n) co_return n.error();
  co_return NegotiatedStream{conn->info, std::move(n->protocol), std::move(n->stream)};
}

}  // namespace vellumark::libp2p::swarm
