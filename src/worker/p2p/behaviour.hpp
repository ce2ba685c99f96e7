// The worker's protocol set: every libp2p protocol it speaks, built on one host, with their
// events gathered into one queue that the network task reads.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "common/version.hpp"
#include "libp2p/autonat/autonat.hpp"
#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/gossipsub/gossipsub.hpp"
#include "libp2p/identify/identify.hpp"
#include "libp2p/kademlia/kademlia.hpp"
#include "libp2p/ping/ping.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/rendezvous/client.hpp"
#include "libp2p/request_response/request_response.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/events.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <memory>
#include <string_view>
#include <variant>

namespace vellumark::worker::p2p {

namespace lp = vellumark::libp2p;

inline constexpr std::string_view kJobProtocol = "/vellumark/job/1.0.0";
inline constexpr std::string_view kIdentifyProtocolVersion = "/vellumark/identify/1.0.0";
inline constexpr std::string_view kKademliaProtocol = "/vellumark/kad/1.0.0";
// The topic workers announce themselves on (HeartBeat envelopes).
inline constexpr std::string_view kHeartbeatTopic = "/vellumark/workers/heartbeat";

// One event of the host or of a member, tagged by its type.
using NetworkEvent = std::variant<lp::swarm::SwarmEvent, lp::identify::Event, lp::ping::Event,
                                  lp::request_response::Event, lp::gossipsub::Event, lp::kademlia::Event,
                                  lp::rendezvous::Event, lp::dcutr::Event, lp::autonat::Event, lp::relay::Event>;

using NetworkEventQueue = lp::EventQueue<NetworkEvent>;

// Events waiting for the network task at most; producers wait beyond that.
inline constexpr std::size_t kNetworkEventCapacity = 256;

struct WorkerBehaviour {
  std::shared_ptr<lp::kademlia::Kademlia> kademlia;
  std::shared_ptr<lp::gossipsub::Gossipsub> gossipsub;
  std::shared_ptr<lp::request_response::RequestResponse> job;
  std::shared_ptr<lp::rendezvous::Client> rendezvous;
  std::shared_ptr<lp::dcutr::Dcutr> dcutr;
  std::shared_ptr<lp::autonat::AutoNat> autonat;
  std::shared_ptr<lp::identify::Identify> identify;
  std::shared_ptr<lp::ping::Ping> ping;
  std::shared_ptr<lp::relay::Client> relay_client;

  // Stops the members' timers and background work.
  void shutdown();
};

// Builds every member on `swarm`, posting their events into `events`; the relay client attaches
// to `relay_transport`, the relay half in the swarm's transports. Call on the swarm's strand.
WorkerBehaviour build_behaviour(const std::shared_ptr<lp::swarm::Swarm>& swarm, const Ed25519KeyPair& key,
                                const std::shared_ptr<lp::relay::RelayTransport>& relay_transport,
                                const NetworkEventQueue& events);

}  // namespace vellumark::worker::p2p
