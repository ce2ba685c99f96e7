// The network task's reaction to each host event: the bootstrap peer, rendezvous registration,
// Kademlia, the external address, recognising the master, and the log lines of the rest.
#pragma once

#include "worker/p2p/behaviour.hpp"
#include "worker/p2p/node_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::worker::p2p {

inline constexpr std::string_view kRendezvousNamespace = "workers";
inline constexpr std::uint64_t kRendezvousTtl = 7200;
inline constexpr std::chrono::seconds kReconnectDelay{10};
// A bootstrap link we closed because it stopped answering pings is dialled again this soon: the
// flow was dead, not the peer, and a new one usually works at once.
inline constexpr std::chrono::seconds kReconnectAfterSilence{1};
// A rendezvous registration is made again no sooner than this after the last was granted,
// whatever ttl the server grants (a ttl of 1 s would otherwise mean a REGISTER per second or
// more): the refresh, and the re-registration on expiry, wait for it.
inline constexpr std::chrono::seconds kRendezvousRefreshFloor{60};
inline constexpr std::string_view kMasterAgentPrefix = "master/";

// The master address as a multiaddr to dial: nullopt when none is set, it does not parse or it
// names 0.0.0.0.
std::optional<lp::Multiaddr> dialable_master_addr(const std::optional<std::string>& master_addr);

// The master's address when it can be dialled; logs why not otherwise (invalid, 0.0.0.0).
std::optional<lp::Multiaddr> master_addr_to_dial(const NodeState& state);

// The address is the configured master address (both without their /p2p/ part).
bool is_master_address(const NodeState& state, const lp::Multiaddr& addr);

// The peer is the configured bootstrap: the peer the bootstrap address's /p2p/ part names, or,
// when it names none, a peer we reached by dialling exactly that address.
bool is_configured_bootstrap(const NodeState& state, const PeerId& peer);

// The peer is one of our own links': the bootstrap or the master (identified, pinned, or named by
// the bootstrap address). What other peers cause is logged at DEBUG; our own links' failures WARN.
bool is_own_peer(const NodeState& state, const PeerId& peer);

// An agent text longer than six bytes that begins with "master/".
bool is_master_agent(std::string_view agent);

// When a registration granted for `ttl` seconds is refreshed: at nine tenths, whole seconds,
// and no sooner than kRendezvousRefreshFloor.
std::chrono::seconds rendezvous_refresh_after(std::uint64_t ttl);

void handle_event(NodeState& state, NetworkEvent event, LoopTimers& timers);

// Carries out what the relay policy says now: listens through the bootstrap (which reserves a
// slot there) or closes that listener (which gives the reservation up).
void apply_relay_policy(NodeState& state);

// Registers under "workers" at the bootstrap peer, when there is one.
void register_at_rendezvous(NodeState& state);

// A connection to the bootstrap is open: to the bootstrap peer, to the peer the bootstrap
// address names, or to the bootstrap address itself. Reconnect dials wait until none is.
bool bootstrap_link_open(const NodeState& state);

}  // namespace vellumark::worker::p2p
