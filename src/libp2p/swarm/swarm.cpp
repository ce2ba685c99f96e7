// The Swarm itself: construction, the owner's events, the address book and the observers.
#include "libp2p/swarm/swarm_state.hpp"

#include "libp2p/core/spawn.hpp"

#include <algorithm>

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;
using std::chrono::steady_clock;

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

void Swarm::add_observer(std::weak_ptr<ConnectionObserver> observer) { observers_.push_back(std::move(observer)); }

}  // namespace vellumark::libp2p::swarm
