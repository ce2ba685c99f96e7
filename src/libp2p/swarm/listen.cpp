// Listening: listeners, the external addresses, and accepting inbound connections up to
// their upgrade.
#include "libp2p/swarm/swarm_state.hpp"

#include "libp2p/core/forwarding_stream.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/swarm/interfaces.hpp"
#include "libp2p/swarm/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

// Marks its slot as heard once the peer sends its first byte; from then on its reads go
// straight to the stream below.
class FirstByteStream final : public ForwardingStream {
 public:
  FirstByteStream(ByteStreamPtr inner, std::shared_ptr<Swarm::PendingInbound> slot)
      : ForwardingStream(std::move(inner)), slot_(std::move(slot)) {
    // Must read inner_, as the parameter has been moved from. The slot gets a plain pointer and
    // doesn't own the stream.
    slot_->stream = inner_.get();
  }
  // The slot can outlive the stream, held by the first-byte timer or the pending list, so the
  // pointer must not be left dangling.
  ~FirstByteStream() override { slot_->stream = nullptr; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    // Returns the inner awaitable directly, so later reads don't pay for an extra coroutine.
    if (slot_->heard) return inner_->read_some(buf);
    return watch_first(buf);
  }

 private:
  asio::awaitable<IoResult> watch_first(asio::mutable_buffer buf) {
    auto r = co_await inner_->read_some(buf);
    // An end of stream or an error without data doesn't count as hearing from the peer.
    if (r.bytes > 0) slot_->heard = true;
    co_return r;
  }

  std::shared_ptr<Swarm::PendingInbound> slot_;
};

}  // namespace

// ---- listening ------------------------------------------------------------------------------

Result<Multiaddr> Swarm::listen(const Multiaddr& addr) {
  if (shut_down_) return make_error("the host is shut down");
  if (!transport_->can_listen(addr)) return make_error(fmt::format("no transport can listen on {}", addr));
  auto l = transport_->listen(addr);
  if (!l) return l.error();
  auto entry = std::make_shared<ListenerEntry>();
  // Taken from the listener, not the request, as the two can differ: a requested port 0 is
  // replaced by the one the system picked. close_listener compares against this value, so callers
  // need the returned address and not one from NewListenAddr, which may be expanded.
  entry->bound = (*l)->local_addr();
  entry->listener = std::move(*l);
  listeners_.push_back(entry);
  for (auto& a : expand_unspecified(entry->bound)) emit(NewListenAddr{a});
  spawn_detached(ex_, accept_loop(entry), "accept loop");
  return entry->bound;
}

bool Swarm::close_listener(const Multiaddr& bound) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const auto& l) { return !l->closed && l->bound == bound; });
  if (it == listeners_.end()) return false;
  auto entry = *it;
  listeners_.erase(it);
  entry->closed = true;  // its accept loop ends with the accept the close fails
  entry->listener->close();
  return true;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (auto& l : listeners_) {
    if (l->closed) continue;
    // Expanded on each call, so interface changes since listen show up. Listeners can overlap
    // after expansion, hence the duplicate check.
    for (auto& a : expand_unspecified(l->bound)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

void Swarm::add_external_address(const Multiaddr& addr) {
  // A known address is ignored before the size check and raises no second event.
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
      // Closing the listener fails the pending accept, which is a normal end and not worth a
      // warning.
      if (entry->closed || shut_down_) break;
      VK_WARN(kLog, "accept failed", kv("addr", entry->bound), kv("error", c.error().chain()));
      // Out of descriptors and the like: back off a little instead of spinning.
      asio::steady_timer t(ex_, std::chrono::milliseconds(100));
      // as_tuple hands the timer's error back as a value, so an aborted wait doesn't throw out of
      // the loop.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The slot is taken before the handshake starts, so unfinished upgrades stay bounded however
    // fast peers connect.
    auto slot = take_inbound_slot();
    if (!slot) {
      VK_DEBUG(kLog, "incoming connection dropped: too many handshakes in progress", kv("addr", c->remote_addr));
      c->stream->close();
      continue;
    }
    spawn_detached(ex_, handle_inbound(std::move(*c), std::move(slot)), "inbound connection");
  }
}

// Takes one accepted stream through its upgrade. The first-byte timer, the set-up deadline and an
// eviction by take_inbound_slot can each cut it short by closing the stream; the upgrade then
// fails and control returns here to clean up.
asio::awaitable<void> Swarm::handle_inbound(transport::Connection raw, std::shared_ptr<PendingInbound> slot) {
  auto self = shared_from_this();
  Multiaddr local = raw.local_addr, remote = raw.remote_addr;
  auto watched = std::make_unique<FirstByteStream>(std::move(raw.stream), slot);
  // A peer that stays silent past the first-byte deadline gives its slot back early.
  auto timer = std::make_shared<asio::steady_timer>(ex_, config_.inbound_first_byte_timeout);
  timer->async_wait([slot, timer](boost::system::error_code ec) {
    // Once a byte has been heard this timer does nothing, and the set-up deadline alone limits the
    // handshake.
    if (!ec && !slot->heard) slot->close();
  });
  auto op2 = upgrade_with_deadline(std::move(watched), Role::Listener, std::nullopt);
  auto up = co_await std::move(op2);
  timer->cancel();
  // Released on success and failure alike, before the checks below: the slot covers the handshake,
  // not the connection's lifetime.
  std::erase(pending_incoming_, slot);
  if (!up) {
    VK_DEBUG(kLog, "incoming connection failed", kv("addr", remote), kv("error", up.error().chain()));
    emit(IncomingConnectionError{local, remote, up.error().chain()});
    co_return;
  }
  // Shutdown may have begun during the upgrade, after shutdown() had closed the connections it
  // knew of, so a late one must be closed here.
  if (shut_down_ || up->peer == local_peer_) {
    up->muxer->close();
    if (!shut_down_) emit(IncomingConnectionError{local, remote, "the remote peer is ourselves"});
    co_return;
  }
  // Nothing suspends between this check and add_connection, so another handshake can't use up the
  // remaining room in between.
  if (auto why = over_connection_limit(up->peer, Role::Listener)) {
    VK_DEBUG(kLog, "incoming connection closed", kv("peer_id", up->peer), kv("addr", remote), kv("why", *why));
    up->muxer->close();
    co_return;
  }
  add_connection(std::move(*up), Role::Listener, std::move(local), std::move(remote));
}

}  // namespace vellumark::libp2p::swarm
