#include "worker/p2p/event_handler.hpp"

#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "worker/p2p/job_gate.hpp"
#include "worker/p2p/master_session.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumark::worker::p2p {

namespace {
constexpr std::string_view kUnroutableMarker = "/ip4/0.0.0.0";
constexpr auto kWarn = ::vellumark::log::Level::Warn;
constexpr auto kDebug = ::vellumark::log::Level::Debug;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void start_kademlia_bootstrap(NodeState& state) {
  if (auto q = state.host.behaviour.kademlia->bootstrap(); !q) {
    VK_WARN(kTarget, "kademlia bootstrap error", kv("error", q.error().message()));
  }
}

// Whether the configuration names `peer`: the pinned master, or the bootstrap address's /p2p/ part.
bool named_by_configuration(const NodeState& state, const PeerId& peer) {
  if (state.master_link.pin() == peer) return true;
  if (auto named = state.bootstrap_addr.peer_id()) {
    if (auto id = PeerId::from_bytes(*named); id && *id == peer) return true;
  }
  return false;
}

// A peer that held a role and was replaced in it keeps no privilege unless it still holds one,
// so the protected set holds the current roles only.
void unprotect_if_roleless(NodeState& state, const std::optional<PeerId>& previous, const PeerId& replacement) {
  if (previous && *previous != replacement && !is_own_peer(state, *previous)) {
    state.host.swarm->unprotect_peer(*previous);
  }
}

void identify_bootstrap(NodeState& state, const PeerId& peer, const lp::Multiaddr& addr) {
  VK_INFO(kTarget, "bootstrap identified — registering", kv("peer_id", peer), kv("addr", addr));
  state.bootstrap_connected = true;
  // A bootstrap that came back with another key.
  unprotect_if_roleless(state, std::exchange(state.bootstrap_peer_id, peer), peer);
  state.host.swarm->protect_peer(peer);
  state.host.behaviour.autonat->add_server(peer, addr);
  state.host.behaviour.kademlia->add_address(peer, addr);
  register_at_rendezvous(state);
  start_kademlia_bootstrap(state);
}

void dial_master_after_registration(NodeState& state) {
  if (const auto& master = state.master_link.master(); master && state.host.swarm->is_connected(*master)) {
    VK_DEBUG(kTarget, "already connected to master, skipping re-dial after rendezvous registration");
    return;
  }
  if (!state.master_link.may_dial(Clock::now())) {
    VK_DEBUG(kTarget, "master dial or connection under way, skipping re-dial after rendezvous registration");
    return;
  }
  auto addr = master_addr_to_dial(state);
  if (!addr) return;
  if (auto r = state.host.swarm->dial(*addr); r) {
    state.master_link.dialled(Clock::now());
    VK_INFO(kTarget, "dialing master directly after rendezvous registration", kv("addr", *addr));
  } else {
    VK_WARN(kTarget, "failed to dial master directly", kv("error", r.error().message()));
  }
}

// An address peers observe for us becomes an external address once several peers report it (see
// ObservedAddresses); the announced set, and so the rendezvous registration, changes only when an
// address is taken or retired.
void learn_observed_address(NodeState& state, const lp::identify::Received& e) {
  auto& swarm = *state.host.swarm;
  auto connection = swarm.connection(e.connection);
  if (!connection) return;
  // Some peers append our own /p2p/ id; the address itself is what we announce.
  lp::Multiaddr observed = e.info.observed_addr->without_peer_id();
  const auto taken = state.observed_addresses.taken();
  const auto& external = swarm.external_addresses();
  if (std::find(external.begin(), external.end(), observed) != external.end() &&
      std::find(taken.begin(), taken.end(), observed) == taken.end()) {
    return;  // announced already for another reason (the start-up address)
  }
  const auto outcome = state.observed_addresses.observe(e.peer, observed, std::chrono::steady_clock::now());
  for (const auto& gone : state.observed_addresses.take_retired()) {
    swarm.remove_external_address(gone);
    VK_DEBUG(kTarget, "observed addr retired", kv("addr", gone));
  }
  switch (outcome) {
    case ObservedOutcome::Taken:
      swarm.add_external_address(observed);
      VK_DEBUG(kTarget, "learned external addr from identify peer", kv("addr", observed));
      break;
    case ObservedOutcome::Candidate:
      VK_DEBUG(kTarget, "observed addr not confirmed", kv("addr", observed), kv("peer_id", e.peer));
      break;
    case ObservedOutcome::Known: break;
  }
}

// The dial was to one of our own links: the bootstrap or the master, by peer or by address.
bool dial_is_ours(const NodeState& state, const lp::swarm::OutgoingConnectionError& e) {
  if (e.peer && is_own_peer(state, *e.peer)) return true;
  const auto tried = [&](const lp::Multiaddr& addr) {
    return std::find(e.addresses.begin(), e.addresses.end(), addr.without_peer_id()) != e.addresses.end();
  };
  if (tried(state.bootstrap_addr)) return true;
  if (auto master = dialable_master_addr(state.master_addr); master && tried(*master)) return true;
  return false;
}

// Where our own links (the bootstrap, the master) see us, at our listen ports, for AutoNAT: one
// peer's word is not enough to announce an address, but enough to ask a server to try it.
void learn_probe_addresses(NodeState& state, const lp::identify::Received& e) {
  const bool bootstrap = state.bootstrap_peer_id == e.peer;
  const bool master = state.master_link.master() == e.peer;
  if ((!bootstrap && !master) || !e.info.observed_addr) return;
  const auto ports = tcp_ports(state.host.swarm->listen_addresses());
  auto seen = at_listen_ports(*e.info.observed_addr, ports);
  if (bootstrap) state.seen_by_bootstrap = seen;
  if (master) state.seen_by_master = std::move(seen);
  std::vector<lp::Multiaddr> all = state.seen_by_bootstrap;
  for (const auto& a : state.seen_by_master) {
    if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
  }
  state.host.behaviour.autonat->set_probe_addresses(std::move(all));
}

bool offers_relay_hop(const lp::identify::Info& info) {
  return std::find(info.protocols.begin(), info.protocols.end(), lp::relay::kHopProtocol) != info.protocols.end();
}

void on_identified(NodeState& state, const lp::identify::Received& e) {
  const auto& info = e.info;
  VK_DEBUG(kTarget, "identify received", kv("peer_id", e.peer), kv("agent", info.agent_version));

  if (info.observed_addr) learn_observed_address(state, e);

  if (!state.bootstrap_connected && is_configured_bootstrap(state, e.peer)) {
    identify_bootstrap(state, e.peer, info.listen_addrs.empty() ? state.bootstrap_addr : info.listen_addrs.front());
  }
  // Every identify of the bootstrap: what it serves may change.
  if (state.bootstrap_connected && state.bootstrap_peer_id == e.peer) {
    state.relay_policy.bootstrap(e.peer, offers_relay_hop(info));
  }

  for (const auto& addr : info.listen_addrs) state.host.behaviour.kademlia->add_address(e.peer, addr);

  learn_probe_addresses(state, e);

  if (!is_master_agent(info.agent_version)) return;
  if (!state.master_link.may_be_master(e.peer)) {
    // Every identify exchange of that peer says it again: one WARN per peer. (VK_LOG reads its
    // level twice: it is decided once, before.)
    const auto level = state.warned_peers.first(e.peer) ? kWarn : kDebug;
    VK_LOG(level, kTarget,
           "ignoring peer announcing the master agent: not the configured master", kv("peer_id", e.peer),
           kv("expected", *state.master_link.pin()));
    return;
  }
  state.host.swarm->protect_peer(e.peer);  // its jobs must not wait on strangers' streams
  // A master replaced by another (possible without a pin).
  const auto previous = state.master_link.master();
  const bool register_now = state.master_link.identified(e.peer, Clock::now());
  unprotect_if_roleless(state, previous, e.peer);
  state.host.behaviour.job->set_inbound_gate(job_gate(state.master_link));
  if (register_now) {
    VK_INFO(kTarget, "identified master — sending RegisterWorker", kv("peer_id", e.peer));
    register_with_master(state, e.peer);
  }
  learn_probe_addresses(state, e);  // now that it is known as the master
}

void handle_swarm_event(NodeState& state, lp::swarm::SwarmEvent& event, LoopTimers& timers) {
  namespace sw = lp::swarm;
  std::visit(Overloaded{
                 [&](sw::ConnectionEstablished& e) {
                   if (e.role == sw::Role::Dialer && is_master_address(state, e.address)) {
                     state.master_link.dial_connected(e.peer);
                   }
                   if (e.role == sw::Role::Dialer && !state.bootstrap_connected) {
                     VK_INFO(kTarget, "outbound connection established (likely bootstrap)", kv("peer_id", e.peer));
                   }
                 },
                 [&](sw::ConnectionClosed& e) {
                   const bool silenced = state.closed_for_silence == e.peer;
                   if (e.remaining == 0) {
                     state.missed_pings.forget(e.peer);
                     if (silenced) state.closed_for_silence.reset();
                   }
                   // Only the last one: the bootstrap may hold more than one connection with us
                   // (an AutoNAT dial-back we made for it closes right after).
                   if (e.remaining == 0 && state.bootstrap_connected && state.bootstrap_peer_id &&
                       e.peer == *state.bootstrap_peer_id) {
                     VK_WARN(kTarget, "bootstrap connection closed — will reconnect", kv("peer_id", e.peer));
                     state.bootstrap_connected = false;
                     state.relay_policy.bootstrap_lost();
                     timers.reconnect = Clock::now() + (silenced ? kReconnectAfterSilence : kReconnectDelay);
                   }
                   const bool had_master = state.master_link.connected();
                   state.master_link.connection_closed(e.peer, e.remaining, Clock::now());
                   if (had_master && !state.master_link.connected()) {
                     VK_WARN(kTarget, "master connection closed", kv("peer_id", e.peer), kv("cause", e.cause));
                   }
                 },
                 [&](sw::OutgoingConnectionError& e) {
                   // Our own links' failures are the operator's business; a dial to an address
                   // some peer handed us failing is that peer's.
                   const auto level = dial_is_ours(state, e) ? kWarn : kDebug;
                   if (std::any_of(e.addresses.begin(), e.addresses.end(),
                                   [&](const lp::Multiaddr& a) { return is_master_address(state, a); })) {
                     state.master_link.dial_failed();
                   }
                   if (e.peer) {
                     VK_LOG(level, kTarget, "outgoing connection error",
                            kv("peer_id", *e.peer), kv("error", e.error));
                   } else {
                     VK_LOG(level, kTarget, "outgoing connection error",
                            kv("error", e.error));
                   }
                   // A bootstrap that was not there at start (down for a moment, the network not
                   // up yet) is dialled again as after a loss; otherwise the worker would wait
                   // for the rest of its run. A reconnect already due is left where it is.
                   const auto retry_at = Clock::now() + kReconnectDelay;
                   if (!state.bootstrap_connected && timers.reconnect > retry_at) timers.reconnect = retry_at;
                 },
                 [&](sw::IncomingConnectionError&) {},
                 [&](sw::NewListenAddr& e) { VK_INFO(kTarget, "worker listening", kv("addr", e.address)); },
                 [&](sw::ExternalAddrConfirmed& e) {
                   VK_INFO(kTarget, "external address confirmed — retrying rendezvous", kv("addr", e.address));
                   register_at_rendezvous(state);
                 },
             },
             event);
}

void handle_identify_event(NodeState& state, lp::identify::Event& event) {
  namespace id = lp::identify;
  std::visit(Overloaded{
                 [&](id::Received& e) { on_identified(state, e); },
                 [&](id::Sent& e) { VK_TRACE(kTarget, "identify sent", kv("peer_id", e.peer)); },
                 [&](id::Pushed& e) { VK_TRACE(kTarget, "identify pushed", kv("peer_id", e.peer)); },
                 // Any peer can send a bad identify message, as often as it likes.
                 [&](id::Error& e) { VK_DEBUG(kTarget, "identify error", kv("peer_id", e.peer), kv("error", e.error)); },
             },
             event);
}

void handle_rendezvous_event(NodeState& state, lp::rendezvous::Event& event, LoopTimers& timers) {
  namespace rv = lp::rendezvous;
  std::visit(Overloaded{
                 [&](rv::Registered& e) {
                   VK_INFO(kTarget, "registered with rendezvous", kv("namespace", e.ns), kv("ttl", e.ttl),
                           kv("node", e.node));
                   state.rendezvous_granted_at = Clock::now();
                   timers.rendezvous_refresh = *state.rendezvous_granted_at + rendezvous_refresh_after(e.ttl);
                   dial_master_after_registration(state);
                 },
                 [&](rv::RegisterFailed& e) {
                   VK_WARN(kTarget, "rendezvous registration failed", kv("namespace", e.ns), kv("node", e.node),
                           kv("error", e.error));
                 },
                 [&](rv::Expired& e) {
                   // A short grant expires before the floor: the refresh timer, already at
                   // the floor, registers again then.
                   const auto floor_at = state.rendezvous_granted_at
                                             ? *state.rendezvous_granted_at + kRendezvousRefreshFloor
                                             : Clock::time_point::min();
                   if (Clock::now() < floor_at) {
                     VK_DEBUG(kTarget, "rendezvous registration expired — re-registering at the refresh",
                              kv("peer_id", e.peer));
                     timers.rendezvous_refresh = std::min(timers.rendezvous_refresh, floor_at);
                     return;
                   }
                   VK_INFO(kTarget, "rendezvous registration expired — re-registering", kv("peer_id", e.peer));
                   register_at_rendezvous(state);
                 },
             },
             event);
}

void handle_kademlia_event(lp::kademlia::Event& event) {
  namespace kad = lp::kademlia;
  std::visit(Overloaded{
                 [&](kad::BootstrapStep& e) {
                   if (e.error) {
                     // One step per peer queried: what a peer answers is that peer's business.
                     VK_DEBUG(kTarget, "kademlia bootstrap error", kv("error", *e.error));
                   } else if (e.remaining == 0) {
                     VK_INFO(kTarget, "kademlia bootstrap complete");
                   }
                 },
                 [&](kad::RoutingUpdated& e) { VK_TRACE(kTarget, "kademlia routing updated", kv("peer_id", e.peer)); },
             },
             event);
}

void handle_relay_event(NodeState& state, lp::relay::Event& event) {
  if (auto* e = std::get_if<lp::relay::ReservationAccepted>(&event)) {
    VK_INFO(kTarget, "relay reservation accepted", kv("relay_peer_id", e->relay_peer), kv("renewed", e->renewed));
    state.relay_policy.accepted(e->relay_peer);
  } else if (auto* f = std::get_if<lp::relay::ReservationFailed>(&event)) {
    // We reserve only at the bootstrap: its failures are ours.
    VK_WARN(kTarget, "relay reservation failed", kv("relay_peer_id", f->relay_peer), kv("error", f->error));
    state.relay_policy.failed(f->relay_peer);
  }
}

void handle_dcutr_event(const NodeState& state, lp::dcutr::Event& event) {
  std::visit(Overloaded{
                 [&](lp::dcutr::Succeeded& e) { VK_INFO(kTarget, "NAT hole punch succeeded", kv("peer_id", e.peer)); },
                 [&](lp::dcutr::Failed& e) {
                   // Any peer reaching us over a relay can fail a hole punch, as often as it likes.
                   const auto level = is_own_peer(state, e.peer) ? kWarn : kDebug;
                   VK_LOG(level, kTarget, "NAT hole punch failed", kv("peer_id", e.peer), kv("error", e.error));
                 },
             },
             event);
}

void handle_autonat_event(NodeState& state, lp::autonat::Event& event) {
  if (auto* e = std::get_if<lp::autonat::StatusChanged>(&event)) {
    VK_INFO(kTarget, "NAT status changed", kv("old", e->old_status), kv("new", e->new_status));
    // Unknown (probes inconclusive) leaves the reservation as it is.
    if (!e->new_status.is_unknown()) state.relay_policy.reachability(e->new_status.is_private());
  }
}

// Our own links: the bootstrap and the master.
bool is_own_link(const NodeState& state, const PeerId& peer) {
  return (state.bootstrap_connected && state.bootstrap_peer_id == peer) ||
         (state.master_link.connected() && state.master_link.master() == peer);
}

void handle_ping_event(NodeState& state, lp::ping::Event& e) {
  if (e.result) {
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(*e.result).count();
    VK_TRACE(kTarget, "ping ok", kv("peer_id", e.peer), kv("rtt_ms", rtt));
    state.missed_pings.answered(e.peer);
    return;
  }
  VK_DEBUG(kTarget, "ping failure", kv("peer_id", e.peer), kv("error", e.result.error().message()));
  // A link that no longer answers is closed, so its loss is seen and it is dialled again.
  if (is_own_link(state, e.peer) && state.missed_pings.failed(e.peer, e.result.error().kind())) {
    VK_WARN(kTarget, "pings unanswered — closing the connection", kv("peer_id", e.peer),
            kv("missed", kMaxMissedPings));
    state.closed_for_silence = e.peer;
    state.host.swarm->disconnect(e.peer);
  }
}
}  // namespace

std::optional<lp::Multiaddr> dialable_master_addr(const std::optional<std::string>& master_addr) {
  if (!master_addr) return std::nullopt;
  auto addr = lp::Multiaddr::parse(*master_addr);
  if (!addr || addr->to_string().find(kUnroutableMarker) != std::string::npos) return std::nullopt;
  return std::move(*addr);
}

std::optional<lp::Multiaddr> master_addr_to_dial(const NodeState& state) {
  if (!state.master_addr) return std::nullopt;
  auto addr = lp::Multiaddr::parse(*state.master_addr);
  if (!addr) {
    VK_WARN(kTarget, "invalid master addr", kv("error", addr.error().message()), kv("addr", *state.master_addr));
    return std::nullopt;
  }
  if (addr->to_string().find(kUnroutableMarker) != std::string::npos) {
    VK_ERROR(kTarget,
             "WORKER_MASTER_ADDR contains 0.0.0.0 — invalid for dialing. Use 127.0.0.1 for local or the actual "
             "server IP for remote.",
             kv("addr", *addr));
    return std::nullopt;
  }
  return std::move(*addr);
}

bool is_master_address(const NodeState& state, const lp::Multiaddr& addr) {
  auto master = dialable_master_addr(state.master_addr);
  return master && master->without_peer_id() == addr.without_peer_id();
}

bool is_configured_bootstrap(const NodeState& state, const PeerId& peer) {
  if (auto named = state.bootstrap_addr.peer_id()) {
    auto id = PeerId::from_bytes(*named);
    return id && *id == peer;
  }
  const lp::Multiaddr plain = state.bootstrap_addr.without_peer_id();
  for (const auto& c : state.host.swarm->connections(peer)) {
    if (c.role == lp::swarm::Role::Dialer && c.remote_addr == plain) return true;
  }
  return false;
}

bool is_own_peer(const NodeState& state, const PeerId& peer) {
  return state.bootstrap_peer_id == peer || state.master_link.master() == peer || named_by_configuration(state, peer);
}

bool is_master_agent(std::string_view agent) { return agent.size() > 6 && agent.starts_with(kMasterAgentPrefix); }

std::chrono::seconds rendezvous_refresh_after(std::uint64_t ttl) {
  // ttl * 9 / 10 without overflow, capped at "never" for absurd grants.
  const std::uint64_t after = ttl / 10 * 9 + ttl % 10 * 9 / 10;
  const auto cap = static_cast<std::uint64_t>(kFarFuture.count());
  const auto floor = static_cast<std::uint64_t>(kRendezvousRefreshFloor.count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::clamp(after, floor, cap)));
}

void register_at_rendezvous(NodeState& state) {
  if (!state.bootstrap_connected || !state.bootstrap_peer_id) return;
  auto r = state.host.behaviour.rendezvous->register_at(std::string(kRendezvousNamespace), *state.bootstrap_peer_id,
                                                        kRendezvousTtl);
  if (!r) VK_WARN(kTarget, "rendezvous register call failed", kv("error", r.error().message()));
}

bool bootstrap_link_open(const NodeState& state) {
  const auto& swarm = *state.host.swarm;
  if (state.bootstrap_peer_id && swarm.is_connected(*state.bootstrap_peer_id)) return true;
  if (auto bytes = state.bootstrap_addr.peer_id()) {
    if (auto named = PeerId::from_bytes(*bytes); named && swarm.is_connected(*named)) return true;
  }
  const lp::Multiaddr plain = state.bootstrap_addr.without_peer_id();
  for (const auto& peer : swarm.connected_peers()) {
    for (const auto& c : swarm.connections(peer)) {
      if (c.role == lp::swarm::Role::Dialer && c.remote_addr == plain) return true;
    }
  }
  return false;
}

namespace {
// Listening here reserves a slot at `relay`, reached at the bootstrap address.
std::optional<lp::Multiaddr> relay_listen_address(const NodeState& state, const PeerId& relay) {
  std::string text = state.bootstrap_addr.without_peer_id().to_string();
  auto addr = lp::Multiaddr::parse(fmt::format("{}/p2p/{}/p2p-circuit", text, relay.to_string()));
  if (!addr) return std::nullopt;
  return std::move(*addr);
}
}  // namespace

void apply_relay_policy(NodeState& state) {
  const auto decision = state.relay_policy.next(Clock::now());
  if (decision.step == RelayStep::None || !decision.relay) return;
  auto& swarm = *state.host.swarm;
  if (decision.step == RelayStep::Release) {
    VK_INFO(kTarget, "relay reservation released", kv("relay_peer_id", *decision.relay),
            kv("cause", to_string(decision.cause)));
    if (state.relay_listen) swarm.close_listener(*std::exchange(state.relay_listen, std::nullopt));
    return;
  }
  auto addr = relay_listen_address(state, *decision.relay);
  auto bound = addr ? swarm.listen(*addr) : Result<lp::Multiaddr>(make_error("no relay address"));
  if (!bound) {
    VK_WARN(kTarget, "relay listen failed", kv("relay_peer_id", *decision.relay), kv("error", bound.error().message()));
    state.relay_policy.listen_refused(Clock::now());
    return;
  }
  VK_INFO(kTarget, "reserving relay slot", kv("relay_peer_id", *decision.relay));
  state.relay_listen = std::move(*bound);
}

void handle_event(NodeState& state, NetworkEvent event, LoopTimers& timers) {
  std::visit(Overloaded{
                 [&](lp::swarm::SwarmEvent& e) { handle_swarm_event(state, e, timers); },
                 [&](lp::identify::Event& e) { handle_identify_event(state, e); },
                 [&](lp::ping::Event& e) { handle_ping_event(state, e); },
                 [&](lp::request_response::Event& e) { handle_job_event(state, std::move(e)); },
                 [&](lp::gossipsub::Event&) {},
                 [&](lp::kademlia::Event& e) { handle_kademlia_event(e); },
                 [&](lp::rendezvous::Event& e) { handle_rendezvous_event(state, e, timers); },
                 [&](lp::dcutr::Event& e) { handle_dcutr_event(state, e); },
                 [&](lp::autonat::Event& e) { handle_autonat_event(state, e); },
                 [&](lp::relay::Event& e) { handle_relay_event(state, e); },
             },
             event);
}

}  // namespace vellumark::worker::p2p
