// Dialling: one address, a peer at its known addresses, hole punching and dial-backs.
#include "libp2p/swarm/swarm_state.hpp"

#include "libp2p/core/spawn.hpp"

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Filters addresses down to those worth dialling and strips their peer id. A rejected address
// doesn't stop the others; refusal keeps the reason of the last one rejected, which callers report
// when nothing usable remains.
DialTargets dial_targets(const std::optional<PeerId>& peer, const std::vector<Multiaddr>& addrs, const PeerId& local,
                         const transport::Transport& transport) {
  DialTargets out;
  for (const auto& a : addrs) {
    if (auto id = a.peer_id()) {
      auto p = PeerId::from_bytes(*id);
      if (!p || (peer && *p != *peer)) {
        out.refusal = fmt::format("{} names another peer", a);
        continue;
      }
      if (*p == local) {
        out.names_local = true;
        continue;
      }
    }
    if (!transport.can_dial(a)) {
      out.refusal = fmt::format("no transport for {}", a);
      continue;
    }
    Multiaddr target = a.without_peer_id();
    // A circuit address names its destination in the trailing /p2p, which the relay needs.
    if (peer && target.contains(multiaddr::Code::P2pCircuit)) {
      target = target.encapsulate(multiaddr::Component::from_value(multiaddr::Code::P2p, peer->to_bytes()).value());
    }
    // Compared after stripping, so an address given both with and without its /p2p part is dialled
    // once.
    if (std::find(out.usable.begin(), out.usable.end(), target) == out.usable.end()) out.usable.push_back(std::move(target));
  }
  return out;
}

// ---- dialing --------------------------------------------------------------------------------

Result<void> Swarm::dial(const Multiaddr& addr) {
  std::optional<PeerId> peer;
  if (auto bytes = addr.peer_id()) {
    auto p = PeerId::from_bytes(*bytes);
    if (!p) return p.error().context("dial: bad /p2p component");
    // A peer named in the address becomes the expected identity, which also lets this dial be
    // shared with others to the same peer.
    peer = std::move(*p);
  }
  return start_dial(peer, {addr});
}

Result<void> Swarm::dial(const PeerId& peer, std::vector<Multiaddr> addrs) {
  return start_dial(peer, std::move(addrs));
}

// Checks the request and starts the workers without waiting for them. Success means that a dial is
// under way, not that a connection exists; the outcome arrives through events and through the
// PendingDial that connect waits on.
Result<void> Swarm::start_dial(const std::optional<PeerId>& peer, std::vector<Multiaddr> addrs) {
  if (shut_down_) return make_error("the host is shut down");
  if (peer && *peer == local_peer_) return make_error("dial refused: the address names the local peer");
  if (peer) {
    // Known addresses go after the caller's, so the caller's are tried first.
    for (auto& a : addresses_of(*peer)) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  auto targets = dial_targets(peer, addrs, local_peer_, *transport_);
  if (targets.names_local) return make_error("dial refused: the address names the local peer");
  auto& usable = targets.usable;
  if (usable.empty()) {
    if (!targets.refusal.empty()) return make_error(std::move(targets.refusal));
    return make_error(peer ? fmt::format("no addresses known for peer {}", *peer) : std::string("no address to dial"));
  }
  // Addresses passed to this call are not added to the dial already running.
  if (peer && pending_dials_.contains(*peer)) return Result<void>{};  // joins the dial under way
  auto pending = std::make_shared<PendingDial>(ex_);
  pending->peer = peer;
  pending->addrs = std::move(usable);
  if (peer) pending_dials_[*peer] = pending;
  // Five addresses with a concurrency of 3 start 3 workers; a concurrency of 0 is raised to 1, so
  // the dial still makes progress.
  std::size_t workers = std::min(pending->addrs.size(), std::max<std::size_t>(1, config_.dial_concurrency_per_peer));
  // Set in full before the first worker is spawned, because the worker that brings it down to zero
  // publishes the result.
  pending->workers = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    spawn_detached(ex_, run_dial(peer, pending), "dial");
  }
  return Result<void>{};
}

// One of several workers sharing a PendingDial. Each takes the next untried address until one
// wins, the list runs out or the host shuts down. With five addresses and three workers, 0, 1 and
// 2 start together, and whichever fails first moves on to 3.
asio::awaitable<void> Swarm::run_dial(std::optional<PeerId> expected, std::shared_ptr<PendingDial> pending) {
  auto self = shared_from_this();
  while (!pending->winner && pending->next < pending->addrs.size() && !shut_down_) {
    // There is no suspension between reading and advancing next, so on the strand two workers
    // can't take the same address.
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
  // The last worker to leave settles the dial. A failure is thus not announced while another
  // attempt could still succeed, and a dial already won finishes once the slower attempts have
  // returned.
  if (--pending->workers > 0) co_return;
  // Nothing suspends between here and the notify, so a waiter that sees finished also finds result
  // filled in.
  pending->finished = true;
  if (pending->peer) {
    auto it = pending_dials_.find(*pending->peer);
    // The comparison matters for dial_with_role, whose PendingDial carries a peer but isn't in the
    // map; without it, the peer's ordinary dial would be removed instead.
    if (it != pending_dials_.end() && it->second == pending) pending_dials_.erase(it);
  }
  if (pending->winner) {
    pending->result = Result<ConnectionInfo>(pending->winner->info);
  } else {
    std::string text;
    if (shut_down_ && pending->errors.empty()) text = "the host is shut down";
    // Joins the attempts as "addr1: reason; addr2: reason", in the order they failed.
    for (auto& e : pending->errors) text += (text.empty() ? "" : "; ") + e;
    VK_DEBUG(kLog, "dial failed", kv("error", text));
    emit(OutgoingConnectionError{pending->peer, text, pending->addrs});
    pending->result = Result<ConnectionInfo>(make_error(text));
  }
  pending->done.notify();
}

// Connects, upgrades under the deadline, then decides whether to keep the connection. The checks
// come after the last suspension because the winner, the shutdown flag and the connection counts
// can all change while waiting. A connection rejected there has its muxer closed before returning.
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
  // A null connection is a success without a winner: run_dial skips it and records no error.
  if (pending->winner || shut_down_) {
    up->muxer->close();
    co_return std::shared_ptr<Connection>{};
  }
  if (auto why = over_connection_limit(up->peer, Role::Dialer)) {
    up->muxer->close();
    co_return make_error(std::move(*why));
  }
  // Stored under the identity the upgrade reported, which for a dial without an expected peer is
  // the first time it is known. Must precede the call below, which moves addr.
  address_book_.add(up->peer, addr);
  co_return add_connection(std::move(*up), Role::Dialer, std::move(local), std::move(addr));
}

// Returns an open connection if there is one, else waits for the dial under way or starts one from
// the known addresses. Several callers can wait on the same PendingDial.
asio::awaitable<Result<ConnectionInfo>> Swarm::connect(PeerId peer) {
  auto self = shared_from_this();
  if (auto c = preferred_connection(peer)) co_return *c;
  std::shared_ptr<PendingDial> pending;
  if (auto it = pending_dials_.find(peer); it != pending_dials_.end()) {
    pending = it->second;
  } else {
    if (auto r = start_dial(peer, {}); !r) co_return r.error();
    // start_dial returns no handle, so the shared state is fetched from the map it was entered in.
    auto it2 = pending_dials_.find(peer);
    if (it2 == pending_dials_.end()) co_return make_error("dial did not start");
    pending = it2->second;
  }
  while (!pending->finished) co_await pending->done.wait();
  if (pending->result->has_value()) {
    // The winning connection may have closed again meanwhile.
    if (auto c = preferred_connection(peer)) co_return *c;
    co_return make_error("connection closed right after it was established");
  }
  co_return pending->result->error();
}

// Dials the given addresses alone, without the known ones, and does so even when the peer is
// already connected. The role affects just the upgrade: add_connection still records the result as
// Role::Dialer, so it counts against the outgoing limit.
asio::awaitable<Result<ConnectionInfo>> Swarm::dial_with_role(PeerId peer, std::vector<Multiaddr> addrs,
                                                              Role upgrade_role) {
  auto self = shared_from_this();
  if (shut_down_) co_return make_error("the host is shut down");
  if (peer == local_peer_) co_return make_error("dial refused: the address names the local peer");
  auto targets = dial_targets(peer, addrs, local_peer_, *transport_);
  auto& usable = targets.usable;
  if (usable.empty()) {
    co_return make_error(targets.refusal.empty() ? std::string("no address to dial") : std::move(targets.refusal));
  }
  // Not entered in pending_dials_: it neither joins nor blocks the peer's ordinary dials.
  auto pending = std::make_shared<PendingDial>(ex_);
  pending->peer = peer;
  pending->addrs = std::move(usable);
  pending->upgrade_role = upgrade_role;
  pending->workers = std::min(pending->addrs.size(), std::max<std::size_t>(1, config_.dial_concurrency_per_peer));
  for (std::size_t i = 0; i < pending->workers; ++i) spawn_detached(ex_, run_dial(peer, pending), "dial");
  while (!pending->finished) co_await pending->done.wait();
  if (!pending->result->has_value()) co_return pending->result->error();
  // Looks at the winner itself, not at preferred_connection, which could return another connection
  // to the same peer.
  if (pending->winner->closed) co_return make_error("connection closed right after it was established");
  co_return pending->winner->info;
}

asio::awaitable<Result<ConnectionInfo>> Swarm::dial_new_connection(PeerId peer, std::vector<Multiaddr> addrs) {
  auto op = dial_with_role(std::move(peer), std::move(addrs), Role::Dialer);
  co_return co_await std::move(op);
}

bool Swarm::can_dial(const Multiaddr& addr) const { return transport_->can_dial(addr); }

}  // namespace vellumark::libp2p::swarm
