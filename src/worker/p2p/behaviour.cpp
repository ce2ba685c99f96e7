/*
 * Assembles the libp2p protocols the worker speaks on one swarm and stops them again.
 * build_behaviour() configures each protocol from the worker's limits and hands it a sink into the
 * same event queue, so whoever drains that queue sees what all of them report. Protocols given a
 * default Config{} run on the library's own settings.
 */
#include "worker/p2p/behaviour.hpp"

#include "libp2p/request_response/codec.hpp"
#include "worker/p2p/job_gate.hpp"
#include "worker/p2p/limits.hpp"

namespace vellumark::worker::p2p {

WorkerBehaviour build_behaviour(const std::shared_ptr<lp::swarm::Swarm>& swarm, const Ed25519KeyPair& key,
                                const std::shared_ptr<lp::relay::RelayTransport>& relay_transport,
                                const NetworkEventQueue& events) {
  WorkerBehaviour b;

  // Client mode: we query the network's routing tables but serve none.
  lp::kademlia::Config kad;
  kad.protocol = std::string(kKademliaProtocol);
  b.kademlia = lp::kademlia::Kademlia::create(swarm, kad, lp::sink_into<lp::kademlia::Event>(events));

  lp::gossipsub::Config gossip;
  gossip.heartbeat_interval = kGossipHeartbeatInterval;
  gossip.max_message_data_size = kMaxHeartbeatMessageBytes;
  gossip.max_cached_bytes = kMaxCachedHeartbeatBytes;
  gossip.max_cached_per_author = kMaxCachedMessagesPerAuthor;
  gossip.max_messages_per_author_per_heartbeat = kMaxMessagesPerAuthorPerHeartbeat;
  gossip.max_received_bytes_per_peer_per_heartbeat = kMaxReceivedBytesPerPeerPerHeartbeat;
  b.gossipsub = lp::gossipsub::Gossipsub::create(swarm, key, gossip, lp::sink_into<lp::gossipsub::Event>(events));
  // Joining the topic is what makes gossipsub deliver other peers' messages on it; creating the
  // protocol alone does not.
  b.gossipsub->subscribe(std::string(kHeartbeatTopic));

  lp::request_response::Config job;
  job.protocols = {std::string(kJobProtocol)};
  job.request_timeout = kJobRequestTimeout;
  job.max_concurrent_streams = kMaxConcurrentJobStreams;
  // The codec gets its own frame limit, so the size of a job message is bounded apart from the
  // time and stream limits set above.
  b.job = lp::request_response::RequestResponse::create(swarm, job, lp::request_response::make_frame_codec(kMaxJobFrameLength),
                                                        lp::sink_into<lp::request_response::Event>(events));
  // Set before the behaviour is returned, so the caller never holds a job protocol without a gate.
  b.job->set_inbound_gate(job_gate(MasterLink()));  // no master yet

  b.rendezvous = lp::rendezvous::Client::create(swarm, key, lp::rendezvous::Config{},
                                                lp::sink_into<lp::rendezvous::Event>(events));

  b.dcutr = lp::dcutr::Dcutr::create(swarm, lp::dcutr::Config{}, lp::sink_into<lp::dcutr::Event>(events));

  // Probe timeout 30 s, first probe after 15 s, then 90 s while unsure and 900 s once confident.
  b.autonat = lp::autonat::AutoNat::create(swarm, lp::autonat::Config{}, lp::sink_into<lp::autonat::Event>(events));

  lp::identify::Config id;
  id.protocol_version = std::string(kIdentifyProtocolVersion);
  id.agent_version = std::string(kAgentVersion);
  id.interval = kIdentifyInterval;
  id.cache_size = kIdentifyCacheSize;
  // Takes only the public key, unlike gossipsub and rendezvous, which get the whole key pair.
  b.identify = lp::identify::Identify::create(swarm, key.public_key(), id, lp::sink_into<lp::identify::Event>(events));

  lp::ping::Config ping;
  ping.interval = kPingInterval;
  ping.timeout = kPingTimeout;
  ping.retry_after_failure = kPingRetryAfterFailure;
  ping.max_inbound_streams_per_peer = kMaxInboundPingStreamsPerPeer;
  ping.inbound_idle_timeout = kInboundPingIdleTimeout;
  b.ping = lp::ping::Ping::create(swarm, ping, lp::sink_into<lp::ping::Event>(events));

  // Uses the relay transport the caller passes in instead of making its own, so both sides work on
  // the same object.
  b.relay_client = lp::relay::Client::create(swarm, relay_transport, lp::relay::Config{},
                                             lp::sink_into<lp::relay::Event>(events));
  return b;
}

// The null checks let this run on a behaviour that was never built or only partly filled. The job,
// dcutr, identify and ping protocols get no call here.
void WorkerBehaviour::shutdown() {
  if (kademlia) kademlia->shutdown();
  if (gossipsub) gossipsub->shutdown();
  if (rendezvous) rendezvous->shutdown();
  if (autonat) autonat->stop();
  if (relay_client) relay_client->shutdown();
}

}  // namespace vellumark::worker::p2p
