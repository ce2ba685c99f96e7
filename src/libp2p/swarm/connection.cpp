// Connections: the upgrade under its deadline, the set of open connections, their idle watch
// and their end.
#include "libp2p/swarm/swarm_state.hpp"

#include "libp2p/core/forwarding_stream.hpp"
#include "libp2p/core/spawn.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Forwards to the stream below and lets a deadline tear it down from outside, whichever
// layer owns it by then. The handle goes blank when the stream is destroyed. Its executor is
// the swarm's strand, so the layers above keep their timers there.
class GuardedStream final : public ForwardingStream {
 public:
  GuardedStream(ByteStreamPtr inner, std::shared_ptr<ByteStream*> handle, asio::any_io_executor ex)
      : ForwardingStream(std::move(inner)), handle_(std::move(handle)), ex_(std::move(ex)) {
    *handle_ = inner_.get();
  }
  // Blanking the handle tells the deadline handler, which may outlive this stream, that nothing is
  // left to close.
  ~GuardedStream() override { *handle_ = nullptr; }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  std::shared_ptr<ByteStream*> handle_;
  asio::any_io_executor ex_;
};

}  // namespace

// ---- upgrade --------------------------------------------------------------------------------

asio::awaitable<Result<UpgradedConnection>> Swarm::upgrade_with_deadline(ByteStreamPtr raw, Role role,
                                                                          std::optional<PeerId> expected) {
  // Shared with the timer handler, which can still be queued after this coroutine has returned;
  // locals would be gone by then.
  auto handle = std::make_shared<ByteStream*>(nullptr);
  auto fired = std::make_shared<bool>(false);
  auto guarded = std::make_unique<GuardedStream>(std::move(raw), handle, ex_);
  auto timer = std::make_shared<asio::steady_timer>(ex_, config_.setup_timeout);
  timer->async_wait([handle, fired, timer](boost::system::error_code ec) {
    // A cancelled wait arrives with an error, and a blank handle means the upgrade already
    // destroyed the stream.
    if (ec || *handle == nullptr) return;
    *fired = true;
    (*handle)->close();
  });
  auto op3 = upgrader_->upgrade(std::move(guarded), role, std::move(expected));
  auto r = co_await std::move(op3);
  timer->cancel();
  // The deadline can fire while the upgrade is completing, so a successful result may sit on a
  // stream that is already closed. It is reported as a timeout, and its muxer is closed rather
  // than handed on.
  if (*fired) {
    if (r) r->muxer->close();
    co_return make_error("connection set-up timed out");
  }
  co_return r;
}

// ---- connections ----------------------------------------------------------------------------

std::shared_ptr<Swarm::Connection> Swarm::add_connection(UpgradedConnection up, Role role, Multiaddr local,
                                                         Multiaddr remote) {
  // Registers an upgraded connection in both maps before starting its coroutines and telling
  // anyone, so observers that query the swarm already find it. The count includes the new
  // connection: a second one to the same peer is announced with 2.
  ConnectionInfo info{next_connection_id_++, up.peer, role, std::move(local), remote.without_peer_id()};
  auto conn = std::make_shared<Connection>(info, std::move(up.muxer), ex_);
  if (protected_.contains(info.peer)) conn->muxer->set_protected(true);
  connections_.emplace(info.id, conn);
  auto& ids = by_peer_[info.peer];
  ids.push_back(info.id);
  // Taken by value now, because an observer that closes connections can erase the by_peer_ entry
  // that ids refers to.
  std::size_t count = ids.size();
  VK_DEBUG(kLog, "connection established", kv("peer_id", info.peer), kv("role", info.role),
           kv("addr", info.remote_addr), kv("connections", count));
  spawn_detached(ex_, run_connection(conn), "connection");
  spawn_detached(ex_, idle_watch(conn), "idle watch");
  emit(ConnectionEstablished{info.peer, info.id, info.role, info.remote_addr, count});
  // Iterates over a copy, so an observer may change the registered set from its callback without
  // invalidating this loop.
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
      // A close decided on this side also makes the accept fail, so a recorded close_cause takes
      // precedence over the session's error.
      remove_connection(conn, conn->close_cause.empty() ? s.error().chain() : conn->close_cause);
      co_return;
    }
    // The connection may have been removed while the accept was suspended; a stream that arrives
    // then is dropped.
    if (conn->closed) co_return;
    spawn_detached(ex_, handle_inbound_stream(conn, std::move(*s)), "inbound stream");
  }
}

// Sleeps until the idle deadline or a change notice, then works out the deadline afresh. While
// keep-alive streams exist there is no deadline; otherwise, with idle_since at 100 s and a timeout
// of 10 s, the connection closes at 110 s.
asio::awaitable<void> Swarm::idle_watch(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  while (!conn->closed) {
    auto deadline = steady_clock::time_point::max();
    if (conn->keep_alive_streams == 0) {
      deadline = conn->idle_since + config_.idle_timeout;
      if (steady_clock::now() >= deadline) {
        // Must be set before the call, since close_connection fills in "closed by us" when the
        // cause is empty.
        conn->close_cause = "idle timeout";
        close_connection(conn->info.id);
        co_return;
      }
    }
    co_await conn->idle_changed.wait_until(deadline);
  }
}

// Common end for local closes and failed sessions. The closed flag is set before anything else, so
// a second arrival, such as run_connection after its accept fails, returns early and the closure
// is announced once.
void Swarm::remove_connection(const std::shared_ptr<Connection>& conn, const std::string& cause) {
  if (conn->closed) return;
  conn->closed = true;
  // Wakes idle_watch, which sees the closed flag and ends instead of holding the connection until
  // its deadline.
  conn->idle_changed.notify();
  conn->muxer->close();
  connections_.erase(conn->info.id);
  std::size_t remaining = 0;
  if (auto it = by_peer_.find(conn->info.peer); it != by_peer_.end()) {
    std::erase(it->second, conn->info.id);
    remaining = it->second.size();
    // is_connected and connected_peers take the presence of a key as being connected, so an empty
    // id list must not stay behind.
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
  // Holds its own reference, because remove_connection erases the map entry that the iterator
  // points to.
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
  // Each listener is marked closed before it is closed, so its accept loop takes the failed accept
  // as the end and not as an error to retry.
  for (auto& l : listeners_) {
    l->closed = true;
    l->listener->close();
  }
  // Closing changes connections_, so the ids are collected first. Each is looked up again because
  // an observer may have closed it in the meantime.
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
    // at() relies on both maps being updated together: an id listed under a peer must exist in
    // connections_.
    for (auto id : it->second) out.push_back(connections_.at(id)->info);
  }
  return out;
}

std::optional<ConnectionInfo> Swarm::preferred_connection(const PeerId& peer) const {
  auto conns = connections(peer);
  if (conns.empty()) return std::nullopt;
  // Prefers a direct connection to a relayed one. Ids are appended as connections open, so the
  // oldest direct one wins: relayed 4, direct 7 and direct 9 give 7.
  for (auto& c : conns) {
    if (!c.remote_addr.contains(multiaddr::Code::P2pCircuit)) return c;
  }
  return conns.front();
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

}  // namespace vellumark::libp2p::swarm
