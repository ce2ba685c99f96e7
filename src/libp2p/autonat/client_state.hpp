// The client side of AutoNAT without I/O: when to probe, which server to ask, which of our
// addresses to name, and what the answers mean for our status. Times are passed in.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/autonat/config.hpp"
#include "libp2p/autonat/nat_status.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellumark::libp2p::autonat {

using TimePoint = std::chrono::steady_clock::time_point;

// What one probe showed.
enum class ProbeVerdict : std::uint8_t {
  Reachable,     // the server dialled us back at `address`
  Unreachable,   // the server tried and failed (E_DIAL_ERROR)
  Inconclusive,  // no server, no address, refused, timed out, broken answer
};

std::string_view verdict_name(ProbeVerdict v);

struct ProbeOutcome {
  ProbeVerdict verdict = ProbeVerdict::Inconclusive;
  Multiaddr address;  // Reachable only
  // Inconclusive: the server ended the exchange without an answer (not a timeout of ours).
  bool hung_up = false;
};

struct StatusChange {
  NatStatus old_status;
  NatStatus new_status;
};

// A probe to run: ask `server` to dial us at `addresses`.
struct ProbePlan {
  PeerId server;
  std::vector<Multiaddr> addresses;
};

class ClientState {
 public:
  // The first probe is due at now + boot_delay. `seed` drives the choice among servers.
  ClientState(const Config& config, TimePoint now, std::uint64_t seed);

  // A server to ask besides connected peers; kept for good.
  void add_server(const PeerId& peer);
  // Connected peers serve as servers while at least one of their connections is direct and
  // (with only_global_ips) at a public IP.
  void on_connection_established(const PeerId& peer, swarm::ConnectionId id, const Multiaddr& remote);
  void on_connection_closed(const PeerId& peer, swarm::ConnectionId id);

  TimePoint next_probe_at() const { return next_probe_; }
  bool probe_running() const { return running_; }

  // Starts the probe that is due. `our_addresses`: our listen and external addresses.
  // On failure (no server that may be asked, no address worth naming) the probe ends at once as
  // inconclusive and the error says why; the next one is due after the retry interval.
  Result<ProbePlan> start_probe(TimePoint now, const std::vector<Multiaddr>& our_addresses);
  // Ends the running probe; returns the change when the status flipped.
  std::optional<StatusChange> finish_probe(TimePoint now, const ProbeOutcome& outcome);

  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }
  // Servers that may be asked now (sorted): not asked within the throttle period, not hung up
  // on a probe within the hung-up period.
  std::vector<PeerId> eligible_servers(TimePoint now);

 private:
  std::optional<StatusChange> apply(const NatStatus& reported);
  void forget_throttled(TimePoint now);

  Config config_;
  std::mt19937_64 rng_;
  NatStatus status_;
  std::size_t confidence_ = 0;
  TimePoint next_probe_;
  TimePoint last_probe_;
  bool running_ = false;
  std::set<PeerId> servers_;
  // Per connected peer, its connections that qualify it as a server.
  std::unordered_map<PeerId, std::set<swarm::ConnectionId>> connected_;
  // Servers asked recently, oldest first.
  std::deque<std::pair<PeerId, TimePoint>> throttled_;
  // The running probe's server.
  std::optional<PeerId> asking_;
  // Servers that hung up on a probe, with when they may be asked again, oldest first.
  std::deque<std::pair<PeerId, TimePoint>> hung_up_;
};

}  // namespace vellumark::libp2p::autonat
