// Limits: inbound handshake slots, connection totals, protected peers, inbound streams per
// peer and protocol.
#include "libp2p/swarm/swarm_state.hpp"

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Reserves a place for a new handshake, evicting an older one when full; null means none could be
// evicted. Silent peers go before slow ones: with a slot that has been heard and a newer silent
// one, the silent one is closed.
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
    // Keeps the slot alive once the erase drops the container's reference. handle_inbound later
    // erases it too, which then finds nothing.
    auto oldest = *victim;
    pending_incoming_.erase(victim);
    oldest->close();
  }
  auto slot = std::make_shared<PendingInbound>();
  pending_incoming_.push_back(slot);
  return slot;
}

std::size_t Swarm::established(Role role) const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [role](const auto& kv) { return kv.second->info.role == role; }));
}

// Runs before the connection is registered, hence >=: a limit of 2 admits a peer's second
// connection and refuses the third. The per-peer limit comes first and binds protected peers too;
// protection waives the totals alone.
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

void Swarm::limit_inbound_streams(const std::string& protocol, std::size_t per_peer) {
  // Zero lifts the limit; it doesn't mean that no streams are allowed.
  if (per_peer == 0) {
    inbound_limits_.erase(protocol);
  } else {
    inbound_limits_[protocol] = per_peer;
  }
}

void Swarm::protect_peer(const PeerId& peer) {
  // Remembered even when the peer isn't connected, since add_connection consults the set for later
  // connections. Those already open are updated here.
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

}  // namespace vellumark::libp2p::swarm
