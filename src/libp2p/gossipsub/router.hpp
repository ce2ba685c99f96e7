// The gossipsub v1.1 router as a state machine without I/O: RPCs and timer ticks go in,
// encoded frames per peer and events come out. The caller owns the streams and the clock.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/gossipsub/config.hpp"
#include "libp2p/gossipsub/message_cache.hpp"
#include "libp2p/gossipsub/rpc.hpp"
#include "libp2p/gossipsub/seen_cache.hpp"
#include "libp2p/gossipsub/signed_message.hpp"

#include <boost/system/result.hpp>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumark::libp2p::gossipsub {

enum class PeerProtocol { V10, V11 };

// The protocol id's version, or nullopt for anything else.
std::optional<PeerProtocol> peer_protocol_from_id(std::string_view protocol_id);

struct MessageReceived {
  PeerId source;  // the peer that forwarded it
  PeerId author;
  std::string topic;
  Bytes data;
  MessageId id;
};
struct PeerSubscribed {
  PeerId peer;
  std::string topic;
};
struct PeerUnsubscribed {
  PeerId peer;
  std::string topic;
};
using Event = std::variant<MessageReceived, PeerSubscribed, PeerUnsubscribed>;

enum class PublishError {
  InsufficientPeers,  // no known peer is subscribed to the topic
  MessageTooLarge,    // the signed message would exceed the frame limit
};
std::string_view to_string(PublishError e);
[[noreturn]] void throw_exception_from_error(PublishError e, const boost::source_location& loc);

using PublishResult = boost::system::result<MessageId, PublishError>;

// Counters for logs and tests.
struct RouterStats {
  std::size_t messages_delivered = 0;
  std::size_t messages_rejected = 0;
  std::size_t messages_throttled = 0;  // over a per-author or per-peer allowance
  std::size_t duplicates = 0;
  std::size_t frames_dropped = 0;  // a peer's send queue was full
  std::size_t events_dropped = 0;
  std::size_t ihave_ignored = 0;   // IHAVE over the per-heartbeat limits
  std::size_t iwant_ignored = 0;
  std::size_t broken_promises = 0;
};

class Router {
 public:
  // `first_seqno` is the first sequence number of our messages (the Unix time in nanoseconds
  // at start); `seed` seeds peer selection. Subscribes to nothing; see subscribe().
  Router(Ed25519KeyPair key, Config config, Clock::time_point now, std::uint64_t first_seqno, std::uint64_t seed);

  const PeerId& local_peer_id() const { return local_id_; }
  const Config& config() const { return config_; }

  // A peer with which a gossipsub stream exists; `outbound` when we dialed its connection.
  void add_peer(const PeerId& peer, PeerProtocol protocol, bool outbound);
  void remove_peer(const PeerId& peer);
  // Queues our subscriptions for `peer` again: a new stream to it starts without them.
  void resend_subscriptions(const PeerId& peer);
  bool has_peer(const PeerId& peer) const { return peers_.contains(peer); }

  // One decoded RPC from `from` (ignored for peers not added).
  void handle_rpc(const PeerId& from, Rpc rpc, Clock::time_point now);
  // One frame body; fails when it is not a valid RPC (the caller drops the stream).
  Result<void> handle_frame(const PeerId& from, std::span<const std::uint8_t> body, Clock::time_point now);

  // True when newly subscribed / unsubscribed.
  bool subscribe(const std::string& topic, Clock::time_point now);
  bool unsubscribe(const std::string& topic, Clock::time_point now);
  bool is_subscribed(const std::string& topic) const { return mesh_.contains(topic); }

  PublishResult publish(const std::string& topic, Bytes data, Clock::time_point now);

  // Heartbeats: the first `heartbeat_initial_delay` after construction, then every interval.
  Clock::time_point next_heartbeat() const { return next_heartbeat_; }
  // Runs the heartbeat when it is due; a late tick is not made up for.
  void on_timer(Clock::time_point now);
  void heartbeat(Clock::time_point now);

  // Output: frames (length prefix included) queued per peer, oldest first.
  std::vector<PeerId> take_peers_with_output();
  std::deque<Bytes> take_frames(const PeerId& peer);
  std::optional<Event> next_event();

  // Inspection.
  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> fanout_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  bool in_backoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const;
  std::size_t queued_bytes(const PeerId& peer) const;
  std::size_t seen_size() const { return seen_.size(); }
  std::size_t cached_messages() const { return mcache_.size(); }
  std::size_t cached_bytes() const { return mcache_.bytes(); }
  std::size_t backoff_entries() const;
  std::size_t promise_count() const { return promises_.size(); }
  const RouterStats& stats() const { return stats_; }

 private:
  struct PeerState {
    PeerProtocol protocol;
    bool outbound;
    std::set<std::string> topics;
    std::deque<Bytes> queue;
    std::size_t queued_bytes = 0;
    std::size_t ihave_received = 0;  // IHAVE messages this heartbeat
    std::size_t iasked = 0;          // ids asked for with IWANT this heartbeat
    std::size_t iwant_served = 0;    // ids looked up for its IWANTs this heartbeat
    std::size_t received_bytes = 0;  // message data it sent us this heartbeat
  };
  using PeerSet = std::set<PeerId>;

  void send(const PeerId& peer, const Rpc& rpc);
  void send_to_all(const Rpc& rpc);
  void emit(Event e);
  Rpc subscription_rpc(const std::string& topic, bool subscribe) const;
  ControlPrune make_prune(const PeerId& peer, const std::string& topic, Duration backoff) const;

  void handle_subscriptions(const PeerId& from, PeerState& state, const std::vector<SubOpts>& subs,
                            Clock::time_point now);
  void handle_message(const PeerId& from, Message message, Clock::time_point now);
  void handle_ihave(const PeerId& from, PeerState& state, const std::vector<ControlIHave>& ihaves,
                    Clock::time_point now);
  void handle_iwant(const PeerId& from, PeerState& state, const std::vector<ControlIWant>& iwants);
  void handle_graft(const PeerId& from, PeerState& state, const std::vector<ControlGraft>& grafts,
                    Clock::time_point now);
  void handle_prune(const PeerId& from, const std::vector<ControlPrune>& prunes, Clock::time_point now);

  void add_backoff(const std::string& topic, const PeerId& peer, Clock::time_point until);
  bool in_backoff_with_slack(const std::string& topic, const PeerId& peer, Clock::time_point now) const;
  // Up to `n` random peers of `topic` that pass `keep`.
  template <class Pred>
  std::vector<PeerId> pick_peers(const std::string& topic, std::size_t n, Pred keep);
  void emit_gossip(const std::string& topic, const PeerSet& exclude, std::map<PeerId, ControlMessage>& control);
  void expire_state(Clock::time_point now);

  Ed25519KeyPair key_;
  PeerId local_id_;
  Config config_;
  std::uint64_t next_seqno_;
  std::mt19937_64 rng_;

  std::map<PeerId, PeerState> peers_;
  std::map<std::string, PeerSet> topic_peers_;
  std::map<std::string, PeerSet> mesh_;  // one entry per subscribed topic
  std::map<std::string, PeerSet> fanout_;
  std::map<std::string, Clock::time_point> fanout_last_pub_;
  std::map<std::string, std::map<PeerId, Clock::time_point>> backoff_;
  std::size_t backoff_count_ = 0;

  MessageCache mcache_;
  std::map<PeerId, std::size_t> author_messages_;  // messages received per author this heartbeat
  SeenCache seen_;
  SeenCache published_;
  struct Promise {
    PeerId peer;
    Clock::time_point deadline;
  };
  std::map<MessageId, Promise> promises_;

  std::set<PeerId> peers_with_output_;
  std::deque<Event> events_;
  Clock::time_point next_heartbeat_;
  std::uint64_t heartbeat_ticks_ = 0;
  RouterStats stats_;
};

}  // namespace vellumark::libp2p::gossipsub
