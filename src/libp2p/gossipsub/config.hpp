// Router settings. The defaults are the values this node runs with; tests shrink or switch
// single ones.
#pragma once

#include "libp2p/gossipsub/rpc.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark::libp2p::gossipsub {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using std::chrono::seconds;

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

struct Config {
  Duration heartbeat_interval = seconds(30);
  Duration heartbeat_initial_delay = seconds(5);

  std::size_t mesh_n = 6;        // D
  std::size_t mesh_n_low = 5;    // D_low
  std::size_t mesh_n_high = 12;  // D_high
  std::size_t mesh_outbound_min = 2;  // D_out: outbound peers kept in a mesh

  std::size_t gossip_lazy = 6;  // D_lazy
  double gossip_factor = 0.25;
  std::size_t history_length = 5;  // heartbeats a message stays in the cache
  std::size_t history_gossip = 3;  // heartbeats whose messages are announced in IHAVE

  Duration fanout_ttl = seconds(60);
  Duration seen_ttl = seconds(60);
  Duration prune_backoff = seconds(60);
  Duration unsubscribe_backoff = seconds(10);
  std::size_t backoff_slack = 1;  // heartbeats added before a backoff counts as over
  Duration graft_flood_threshold = seconds(10);
  Duration iwant_followup_time = seconds(3);
  Duration published_message_ids_ttl = seconds(10);

  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  std::size_t max_ihave_length = 5000;   // ids announced / asked for per peer per heartbeat
  std::size_t max_ihave_messages = 10;   // IHAVE messages accepted per peer per heartbeat
  std::size_t gossip_retransmission = 3;  // times one message is served to one peer by IWANT
  std::size_t check_explicit_peers_ticks = 300;

  bool flood_publish = true;
  bool do_px = false;
  std::size_t max_transmit_size = kMaxFrameSize;

  // Largest data of one message; larger ones are rejected unread (no signature check, no
  // forwarding). The frame limit above bounds whole RPCs; the owner fits this one to its topics.
  std::size_t max_message_data_size = kMaxFrameSize;

  // Hard bounds on state that outside peers can grow.
  std::size_t max_seen_entries = 100'000;
  std::size_t max_cached_messages = 10'000;
  // The message cache (served to IWANT) in bytes and per author; a message over either is still
  // forwarded and delivered, only not cached.
  std::size_t max_cached_bytes = 16 * 1024 * 1024;
  std::size_t max_cached_per_author = 16;
  // Received messages per heartbeat: from one author, and bytes of message data forwarded to us
  // by one peer. Over either, the newest is dropped (neither forwarded nor delivered; another
  // peer may still bring it). Our own publishes are not counted.
  std::size_t max_messages_per_author_per_heartbeat = 4;
  std::size_t max_received_bytes_per_peer_per_heartbeat = 1024 * 1024;
  std::size_t max_tracked_authors = 10'000;  // authors counted per heartbeat; a further one is dropped
  std::size_t max_topics_per_peer = 256;
  std::size_t max_topic_length = 512;
  std::size_t max_queued_bytes_per_peer = 4 * 1024 * 1024;
  std::size_t max_queued_frames_per_peer = 512;
  std::size_t max_pending_events = 1024;
  std::size_t max_promises = 10'000;
  std::size_t max_backoffs = 10'000;
};

}  // namespace vellumark::libp2p::gossipsub
