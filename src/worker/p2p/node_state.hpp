// NodeState: the network task's view of the network, owned by that task alone.
#pragma once

#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "worker/executor/queues.hpp"
#include "worker/p2p/allocator_trim.hpp"
#include "worker/p2p/host.hpp"
#include "worker/p2p/master_link.hpp"
#include "worker/p2p/missed_pings.hpp"
#include "worker/p2p/report_outbox.hpp"
#include "worker/p2p/report_store.hpp"
#include "worker/p2p/observed_addresses.hpp"
#include "worker/p2p/relay_policy.hpp"
#include "worker/p2p/warned_peers.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace vellumark::worker::p2p {

using Clock = std::chrono::steady_clock;

struct NodeState {
  Host host;
  PeerId local_peer_id;

  // The bootstrap is the peer at the configured bootstrap address (the peer its /p2p/ part
  // names, or else the peer reached by dialling that address), never just any peer.
  bool bootstrap_connected = false;  // the bootstrap has been identified and not lost since
  std::optional<PeerId> bootstrap_peer_id;
  std::string heartbeat_topic;
  messages::WorkerCapabilities capabilities;
  std::optional<std::string> auth_token;  // secret: never logged
  std::optional<std::string> master_addr;
  Clock::time_point started_at;
  lp::Multiaddr bootstrap_addr;

  ResultReceiver result_rx;
  JobSender job_tx;
  // Who the master is, whom jobs are taken from, the master's connection, our registration
  // with it (`registered()` is an accepted one) and the reports waiting for its answer.
  MasterLink master_link = MasterLink();
  // The reports' files.
  ReportFiles report_files = {};

  // When the last rendezvous registration was granted: the next waits for the refresh floor.
  std::optional<Clock::time_point> rendezvous_granted_at = std::nullopt;

  // Peers a WARN about their doing was written for; later lines about them are DEBUG.
  WarnedPeers warned_peers = {};
  MissedPings missed_pings = {};
  // Our own link closed by us for unanswered pings, until its last connection is gone.
  std::optional<PeerId> closed_for_silence = std::nullopt;
  // Addresses peers observed for us, and which of them we announce.
  ObservedAddresses observed_addresses;
  // Where the bootstrap and the master see us, at our listen ports: what AutoNAT asks them, and
  // any other server, to dial.
  std::vector<lp::Multiaddr> seen_by_bootstrap = {};
  std::vector<lp::Multiaddr> seen_by_master = {};
  // Whether we hold a relay reservation at the bootstrap, and the listen address it took.
  RelayPolicy relay_policy = {};
  std::optional<lp::Multiaddr> relay_listen = std::nullopt;
  // When the heap that closed connections freed goes back to the system.
  AllocatorTrim allocator_trim = {};
};

// The loop's two one-shot timers, as deadlines the event handling may move (the master link and
// the report outbox keep their own deadlines).
struct LoopTimers {
  Clock::time_point rendezvous_refresh;
  Clock::time_point reconnect;
};

// "Never", in effect: ten years.
inline constexpr std::chrono::seconds kFarFuture{315'360'000};

}  // namespace vellumark::worker::p2p
