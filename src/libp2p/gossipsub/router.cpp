/*
 * Decides which peer gets which message, without doing any I/O; callers pass in the time. Output
 * is only queued: send() stores encoded frames per peer and emit() stores events, which the owner
 * collects with take_frames() and next_event(). Input enters through handle_frame(), whose RPC is
 * split among the handle_ methods; they change the same mesh, backoff and cache state that
 * publish() and heartbeat() use. A topic counts as joined when mesh_ has a key for it, even if its
 * peer set is empty. The heartbeat repairs meshes, announces cached ids and resets the counters
 * that limit each peer.
 */
#include "libp2p/gossipsub/router.hpp"

#include "common/log.hpp"
#include "common/varint.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace vellumark::libp2p::gossipsub {

namespace {

constexpr std::string_view kRouterLog = "libp2p::gossipsub";
// A backoff a peer asks for is honoured up to a day; more would only overflow arithmetic.
constexpr auto kMaxPeerBackoff = std::chrono::hours(24);

// An id of any other length cannot match ours; callers skip it on nullopt.
std::optional<MessageId> as_message_id(const Bytes& b) {
  if (b.size() != std::tuple_size_v<MessageId>) return std::nullopt;
  MessageId id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

Bytes id_bytes(const MessageId& id) { return Bytes(id.begin(), id.end()); }

std::string hex_id(const MessageId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : id) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace

std::optional<PeerProtocol> peer_protocol_from_id(std::string_view protocol_id) {
  if (protocol_id == kProtocolV11) return PeerProtocol::V11;
  if (protocol_id == kProtocolV10) return PeerProtocol::V10;
  return std::nullopt;
}

std::string_view to_string(PublishError e) {
  switch (e) {
    case PublishError::InsufficientPeers: return "InsufficientPeers";
    case PublishError::MessageTooLarge: return "MessageTooLarge";
  }
  return "unknown publish error";
}

// Boost's result type finds this overload by argument-dependent lookup when value() is called on a
// failed result.
void throw_exception_from_error(PublishError e, const boost::source_location&) {
  throw std::runtime_error(std::string(to_string(e)));
}

Router::Router(Ed25519KeyPair key, Config config, Clock::time_point now, std::uint64_t first_seqno,
               std::uint64_t seed)
    : key_(std::move(key)),
      local_id_(PeerId::from_public_key(key_.public_key())),
      config_(config),
      next_seqno_(first_seqno),
      rng_(seed),
      mcache_(config.history_length, config.history_gossip, config.max_cached_messages, config.max_cached_bytes,
              config.max_cached_per_author),
      seen_(config.seen_ttl, config.max_seen_entries),
      published_(config.published_message_ids_ttl, config.max_seen_entries),
      next_heartbeat_(now + config.heartbeat_initial_delay) {}

// ---- peers ------------------------------------------------------------------------------------

void Router::add_peer(const PeerId& peer, PeerProtocol protocol, bool outbound) {
  // Our own id is ignored. A peer already known keeps its protocol, direction, queue and counters,
  // and is not greeted again.
  if (peer == local_id_) return;
  auto [it, added] = peers_.try_emplace(peer, PeerState{protocol, outbound, {}, {}, 0, 0, 0, 0, 0});
  if (!added) return;
  resend_subscriptions(peer);
}

void Router::resend_subscriptions(const PeerId& peer) {
  // With no topic joined there is nothing to announce.
  if (mesh_.empty() || !peers_.contains(peer)) return;
  Rpc hello;
  for (const auto& [topic, _] : mesh_) hello.subscriptions.push_back(SubOpts{true, topic});
  send(peer, hello);
}

// Takes the peer out of the topic, mesh and fanout sets, so that code calling peers_.at() on their
// members does not throw. Frames still queued are discarded with the state, but backoffs stay, so
// reconnecting does not cancel them.
void Router::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& topic : it->second.topics) {
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end()) {
      tp->second.erase(peer);
      // Empty topic sets are removed, so topics nobody follows take no memory.
      if (tp->second.empty()) topic_peers_.erase(tp);
    }
  }
  for (auto& [_, set] : mesh_) set.erase(peer);
  for (auto& [_, set] : fanout_) set.erase(peer);
  peers_with_output_.erase(peer);
  peers_.erase(it);
}

// ---- output -----------------------------------------------------------------------------------

void Router::send(const PeerId& peer, const Rpc& rpc) {
  // Unknown peers and empty RPCs are ignored, so callers need not check for them.
  auto it = peers_.find(peer);
  if (it == peers_.end() || rpc.empty()) return;
  PeerState& st = it->second;
  Bytes frame = encode_frame(rpc);
  // The size limit is meant for the body, so the frame gets extra room for its length prefix. When
  // a queue is full the new frame is dropped and the older ones stay; the caller is not told, only
  // the counter shows it.
  if (frame.size() > config_.max_transmit_size + varint::kMaxMultiformatBytes ||
      st.queue.size() >= config_.max_queued_frames_per_peer ||
      st.queued_bytes + frame.size() > config_.max_queued_bytes_per_peer) {
    ++stats_.frames_dropped;
    VK_DEBUG(kRouterLog, "dropping RPC to slow peer", kv("peer_id", peer), kv("queued_bytes", st.queued_bytes));
    return;
  }
  st.queued_bytes += frame.size();
  st.queue.push_back(std::move(frame));
  peers_with_output_.insert(peer);
}

void Router::send_to_all(const Rpc& rpc) {
  for (const auto& [peer, _] : peers_) send(peer, rpc);
}

// Hands over the set and clears it: a peer appears again only after another frame is queued for
// it.
std::vector<PeerId> Router::take_peers_with_output() {
  std::vector<PeerId> out(peers_with_output_.begin(), peers_with_output_.end());
  peers_with_output_.clear();
  return out;
}

std::deque<Bytes> Router::take_frames(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  // The byte count is reset together with the queue, because send() checks new frames against it.
  it->second.queued_bytes = 0;
  peers_with_output_.erase(peer);
  return std::exchange(it->second.queue, {});
}

void Router::emit(Event e) {
  // The newest event is lost when the owner falls behind; those already waiting keep their order.
  if (events_.size() >= config_.max_pending_events) {
    ++stats_.events_dropped;
    return;
  }
  events_.push_back(std::move(e));
}

std::optional<Event> Router::next_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Rpc Router::subscription_rpc(const std::string& topic, bool subscribe) const {
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{subscribe, topic});
  return rpc;
}

ControlPrune Router::make_prune(const PeerId& peer, const std::string& topic, Duration backoff) const {
  ControlPrune prune;
  prune.topic_id = topic;
  // Backoff and peer exchange exist from v1.1 on; we never offer peers.
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.protocol == PeerProtocol::V11) {
    // Sent in whole seconds, rounded down: 1500 ms becomes 1.
    prune.backoff = static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(backoff).count());
  }
  return prune;
}

// ---- subscriptions ----------------------------------------------------------------------------

template <class Pred>
std::vector<PeerId> Router::pick_peers(const std::string& topic, std::size_t n, Pred keep) {
  std::vector<PeerId> out;
  auto it = topic_peers_.find(topic);
  if (it == topic_peers_.end() || n == 0) return out;
  for (const auto& p : it->second) {
    if (keep(p)) out.push_back(p);
  }
  std::shuffle(out.begin(), out.end(), rng_);
  if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  return out;
}

bool Router::subscribe(const std::string& topic, Clock::time_point now) {
  if (mesh_.contains(topic)) return false;
  // Queued before the GRAFTs below, so a peer learns of our subscription before it is asked into
  // the mesh.
  send_to_all(subscription_rpc(topic, true));
  PeerSet mesh;
  // Fanout peers are already known to want the topic; take them first.
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& p : f->second) {
      if (mesh.size() >= config_.mesh_n) break;
      mesh.insert(p);
    }
    fanout_.erase(f);
    fanout_last_pub_.erase(topic);
  }
  // The min() keeps the unsigned subtraction from wrapping. With mesh_n = 6 and 4 peers taken from
  // the fanout, 2 more are picked.
  auto extra = pick_peers(topic, config_.mesh_n - std::min(config_.mesh_n, mesh.size()), [&](const PeerId& p) {
    return !mesh.contains(p) && !in_backoff_with_slack(topic, p, now);
  });
  mesh.insert(extra.begin(), extra.end());
  for (const auto& p : mesh) {
    Rpc graft;
    graft.control.emplace().graft.push_back(ControlGraft{topic});
    send(p, graft);
  }
  // Adding the key is what makes the topic joined, and it happens even if no peer was found; the
  // heartbeat can fill the mesh later.
  mesh_.emplace(topic, std::move(mesh));
  return true;
}

bool Router::unsubscribe(const std::string& topic, Clock::time_point now) {
  auto it = mesh_.find(topic);
  // False when the topic is not joined, and nothing is sent then.
  if (it == mesh_.end()) return false;
  send_to_all(subscription_rpc(topic, false));
  for (const auto& p : it->second) {
    Rpc rpc;
    rpc.control.emplace().prune.push_back(make_prune(p, topic, config_.unsubscribe_backoff));
    send(p, rpc);
    add_backoff(topic, p, now + config_.unsubscribe_backoff);
  }
  mesh_.erase(it);
  backoff_count_ -= backoff_[topic].size();
  backoff_.erase(topic);
  return true;
}

// ---- publishing -------------------------------------------------------------------------------

PublishResult Router::publish(const std::string& topic, Bytes data, Clock::time_point now) {
  PeerSet recipients;
  auto tp = topic_peers_.find(topic);
  // Recipients are every known subscriber with flood publishing, otherwise the mesh if we joined
  // the topic, otherwise the fanout.
  if (tp != topic_peers_.end() && !tp->second.empty()) {
    if (config_.flood_publish) {
      recipients = tp->second;
    } else if (auto m = mesh_.find(topic); m != mesh_.end()) {
      recipients = m->second;
    } else {
      auto& fanout = fanout_[topic];
      // An existing fanout is reused, so successive messages on a topic we have not joined go to
      // the same peers.
      if (fanout.empty()) {
        auto picked = pick_peers(topic, config_.mesh_n, [](const PeerId&) { return true; });
        fanout.insert(picked.begin(), picked.end());
      }
      // The heartbeat drops the fanout once fanout_ttl has passed since this time.
      fanout_last_pub_[topic] = now;
      recipients = fanout;
    }
  }
  // Checked before the size, so an oversized message with no recipients reports InsufficientPeers.
  // A joined topic with an empty mesh ends here too, unless flood publishing is on.
  if (recipients.empty()) return PublishError::InsufficientPeers;
  if (data.size() > config_.max_message_data_size) return PublishError::MessageTooLarge;  // peers would drop it

  Message message = make_signed_message(key_, local_id_, topic, std::move(data), next_seqno_);
  Rpc rpc;
  rpc.publish.push_back(std::move(message));
  // The encoded RPC carries the signature and other fields besides the data, so data within its
  // own limit can still be too large here.
  if (protobuf::encoded_length(rpc) > config_.max_transmit_size) return PublishError::MessageTooLarge;
  // Advanced only once the message is accepted, so a refused one uses up no number.
  ++next_seqno_;

  MessageId id = compute_message_id(rpc.publish.front());
  // Recorded as seen before it is sent, so copies coming back count as duplicates and IHAVEs for
  // it are not answered with an IWANT.
  seen_.insert(id, now);
  published_.insert(id, now);
  mcache_.put(id, rpc.publish.front());
  for (const auto& p : recipients) send(p, rpc);
  return id;
}

// ---- input ------------------------------------------------------------------------------------

Result<void> Router::handle_frame(const PeerId& from, std::span<const std::uint8_t> body, Clock::time_point now) {
  auto rpc = decode_rpc(body);
  // Only a decoding failure is returned as an error, on which the caller drops the stream.
  // Messages that are invalid or over a limit are just counted.
  if (!rpc) return rpc.error();
  handle_rpc(from, std::move(*rpc), now);
  return {};
}

void Router::handle_rpc(const PeerId& from, Rpc rpc, Clock::time_point now) {
  auto it = peers_.find(from);
  if (it == peers_.end()) return;
  handle_subscriptions(from, it->second, rpc.subscriptions, now);
  // Messages go before IHAVE, so ids delivered in this RPC are already seen and are not requested
  // again.
  for (auto& m : rpc.publish) handle_message(from, std::move(m), now);
  if (!rpc.control) return;
  // handle_message may not remove peers, so the state reference stays valid.
  handle_ihave(from, it->second, rpc.control->ihave, now);
  handle_iwant(from, it->second, rpc.control->iwant);
  handle_graft(from, it->second, rpc.control->graft, now);
  handle_prune(from, rpc.control->prune, now);
}

void Router::handle_subscriptions(const PeerId& from, PeerState& state, const std::vector<SubOpts>& subs,
                                  Clock::time_point now) {
  // New GRAFTs are gathered here and leave in one RPC after the loop.
  std::map<std::string, bool> to_graft;
  for (const auto& sub : subs) {
    if (!sub.topic_id || sub.topic_id->size() > config_.max_topic_length) continue;
    const std::string& topic = *sub.topic_id;
    // A missing flag is treated as an unsubscribe.
    if (sub.subscribe.value_or(false)) {
      // A repeated subscription changes nothing and emits no event.
      if (state.topics.contains(topic)) continue;
      if (state.topics.size() >= config_.max_topics_per_peer) continue;
      state.topics.insert(topic);
      topic_peers_[topic].insert(from);
      emit(PeerSubscribed{from, topic});
      // A mesh short of peers takes the newcomer at once instead of waiting for the heartbeat.
      auto m = mesh_.find(topic);
      if (m != mesh_.end() && m->second.size() < config_.mesh_n_low && !m->second.contains(from) &&
          !in_backoff_with_slack(topic, from, now)) {
        m->second.insert(from);
        to_graft[topic] = true;
      }
    } else {
      // Unsubscribing from a topic that was not recorded, for instance one over the topic limit,
      // emits no event.
      if (!state.topics.erase(topic)) continue;
      if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
        tp->second.erase(from);
        if (tp->second.empty()) topic_peers_.erase(tp);
      }
      if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
      if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
      emit(PeerUnsubscribed{from, topic});
    }
  }
  if (to_graft.empty()) return;
  Rpc rpc;
  auto& control = rpc.control.emplace();
  for (const auto& [topic, _] : to_graft) control.graft.push_back(ControlGraft{topic});
  send(from, rpc);
}

void Router::handle_message(const PeerId& from, Message message, Clock::time_point now) {
  // Messages for topics we have not joined are dropped without being counted or remembered.
  if (!message.topic || !mesh_.contains(*message.topic)) return;
  const std::size_t data_size = message.data ? message.data->size() : 0;
  if (data_size > config_.max_message_data_size) {
    ++stats_.messages_rejected;
    VK_DEBUG(kRouterLog, "rejected message: too large", kv("peer_id", from), kv("size", data_size));
    return;
  }
  // Every message a peer sends counts against its allowance, duplicates and invalid ones too.
  if (auto p = peers_.find(from); p != peers_.end()) {
    // Checked before adding, so a dropped message uses none of the allowance. With a limit of 100
    // and 90 used, 20 bytes are dropped but a following 10 still pass.
    if (p->second.received_bytes + data_size > config_.max_received_bytes_per_peer_per_heartbeat) {
      ++stats_.messages_throttled;
      VK_DEBUG(kRouterLog, "dropped message: peer over its allowance", kv("peer_id", from));
      return;
    }
    p->second.received_bytes += data_size;
  }
  MessageId id = compute_message_id(message);
  // Comes before validation, so repeated copies cost no signature check.
  if (seen_.contains(id) || published_.contains(id)) {
    ++stats_.duplicates;
    // The id has arrived, from whichever peer, so the promise attached to it is settled.
    promises_.erase(id);
    return;
  }
  // Catches our own messages whose ids have already expired from both sets.
  if (message.from && *message.from == local_id_.to_bytes()) {
    ++stats_.duplicates;
    return;
  }
  auto valid = validate_message(message);
  // An invalid message is not marked as seen. Its id covers only author and number, so a bad copy
  // must not block the genuine one.
  if (!valid) {
    ++stats_.messages_rejected;
    VK_DEBUG(kRouterLog, "rejected message", kv("peer_id", from), kv("error", valid.error().message()));
    return;
  }
  // The author is known only now, from the signature: a forged author costs nobody's allowance.
  auto counted = author_messages_.find(valid->author);
  if (counted == author_messages_.end() && author_messages_.size() >= config_.max_tracked_authors) {
    ++stats_.messages_throttled;
    VK_DEBUG(kRouterLog, "dropped message: too many authors this heartbeat", kv("peer_id", from));
    return;
  }
  // A throttled message is not marked as seen either, so a copy arriving after the next heartbeat
  // can still be accepted.
  if (counted != author_messages_.end() && counted->second >= config_.max_messages_per_author_per_heartbeat) {
    ++stats_.messages_throttled;
    VK_DEBUG(kRouterLog, "dropped message: author over its allowance", kv("author", valid->author));
    return;
  }
  ++author_messages_[valid->author];
  seen_.insert(id, now);
  promises_.erase(id);
  const std::string topic = valid->topic;
  const PeerId author = valid->author;

  // Forward to the mesh before handing the data over; the cache keeps the message as received.
  Rpc forward;
  forward.publish.push_back(std::move(message));
  for (const auto& p : mesh_[topic]) {
    // Neither the peer it came from nor its author needs another copy.
    if (p != from && p != author) send(p, forward);
  }
  // send() has already encoded the frames, so the message can be moved out of the RPC.
  mcache_.put(id, std::move(forward.publish.front()));
  ++stats_.messages_delivered;
  emit(MessageReceived{from, author, topic, std::move(valid->data), id});
}

void Router::handle_ihave(const PeerId& from, PeerState& state, const std::vector<ControlIHave>& ihaves,
                          Clock::time_point now) {
  if (ihaves.empty()) return;
  // Counted once per RPC that carries IHAVEs, however many topics it lists. Both counters start
  // again at each heartbeat.
  state.ihave_received += 1;
  if (state.ihave_received > config_.max_ihave_messages || state.iasked >= config_.max_ihave_length) {
    ++stats_.ihave_ignored;
    return;
  }
  // At least 1 after the check above. With a limit of 100 and 90 already asked for, 10 of 30
  // wanted ids are requested.
  std::size_t room = config_.max_ihave_length - state.iasked;
  // A set, as the same id may be announced more than once in one RPC.
  std::unordered_set<MessageId, MessageIdHash> wanted;
  for (const auto& ihave : ihaves) {
    if (!ihave.topic_id || !mesh_.contains(*ihave.topic_id)) continue;
    for (const auto& raw : ihave.message_ids) {
      // Ids in another format cannot be matched against what we have seen.
      auto id = as_message_id(raw);
      if (!id || seen_.contains(*id) || published_.contains(*id)) continue;
      wanted.insert(*id);
    }
  }
  if (wanted.empty()) return;
  std::vector<MessageId> ids(wanted.begin(), wanted.end());
  // Shuffled before the cut, so that a peer announcing too many ids does not decide which of them
  // we request.
  std::shuffle(ids.begin(), ids.end(), rng_);
  if (ids.size() > room) ids.resize(room);
  state.iasked += ids.size();

  // Expect one of them (picked at random) within the follow-up time.
  if (promises_.size() < config_.max_promises) {
    std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
    // If another peer already promised this id, that older promise and its deadline stay.
    promises_.try_emplace(ids[pick(rng_)], Promise{from, now + config_.iwant_followup_time});
  }
  Rpc rpc;
  auto& iwant = rpc.control.emplace().iwant.emplace_back();
  for (const auto& id : ids) iwant.message_ids.push_back(id_bytes(id));
  send(from, rpc);
}

void Router::handle_iwant(const PeerId& from, PeerState& state, const std::vector<ControlIWant>& iwants) {
  // An id repeated within one RPC is answered once.
  std::unordered_set<MessageId, MessageIdHash> served;
  for (const auto& iwant : iwants) {
    for (const auto& raw : iwant.message_ids) {
      if (state.iwant_served >= config_.max_ihave_length) {
        ++stats_.iwant_ignored;
        return;
      }
      auto id = as_message_id(raw);
      if (!id || !served.insert(*id).second) continue;
      // Counts ids we do not have as well, so asking for unknown ids also uses up the peer's
      // limit.
      ++state.iwant_served;
      const Message* m = mcache_.get_for_iwant(*id, from, config_.gossip_retransmission);
      // Not cached any more, or this peer has fetched it too often.
      if (!m) continue;
      // One RPC per message, so the frame size limit applies to each message and not to the whole
      // answer.
      Rpc rpc;
      rpc.publish.push_back(*m);
      send(from, rpc);
    }
  }
}

void Router::handle_graft(const PeerId& from, PeerState& state, const std::vector<ControlGraft>& grafts,
                          Clock::time_point now) {
  std::vector<std::string> refuse;
  for (const auto& graft : grafts) {
    if (!graft.topic_id) continue;
    const std::string& topic = *graft.topic_id;
    auto m = mesh_.find(topic);
    // GRAFTs for topics we do not join are ignored, so they cannot make us keep state.
    if (m == mesh_.end() || m->second.contains(from)) continue;
    if (auto b = backoff_.find(topic); b != backoff_.end()) {
      auto e = b->second.find(from);
      // The exact end counts here, without the slack that we allow before grafting a peer
      // ourselves.
      if (e != b->second.end() && e->second > now) {
        // Without peer scoring a GRAFT inside the backoff (flooding or not) is only refused and
        // the backoff restarted; it is logged apart when it came within the flood threshold.
        if (now < e->second - config_.prune_backoff + config_.graft_flood_threshold) {
          VK_DEBUG(kRouterLog, "GRAFT flood during backoff", kv("peer_id", from));
        }
        refuse.push_back(topic);
        continue;
      }
    }
    // A full mesh still takes peers we dialled ourselves, so that inbound connections alone cannot
    // fill it. The heartbeat trims any excess.
    if (m->second.size() >= config_.mesh_n_high && !state.outbound) {
      refuse.push_back(topic);
      continue;
    }
    // Accepting needs no reply; only refusals are answered, with a PRUNE.
    m->second.insert(from);
  }
  if (refuse.empty()) return;
  Rpc rpc;
  auto& control = rpc.control.emplace();
  for (const auto& topic : refuse) {
    control.prune.push_back(make_prune(from, topic, config_.prune_backoff));
    add_backoff(topic, from, now + config_.prune_backoff);
  }
  send(from, rpc);
}

void Router::handle_prune(const PeerId& from, const std::vector<ControlPrune>& prunes, Clock::time_point now) {
  for (const auto& prune : prunes) {
    if (!prune.topic_id) continue;
    auto m = mesh_.find(*prune.topic_id);
    // No backoff is kept for topics we have not joined, so a peer cannot make us store state for
    // invented ones.
    if (m == mesh_.end()) continue;
    // The backoff below is recorded even if the peer was not in the mesh.
    m->second.erase(from);
    Duration backoff = config_.prune_backoff;
    if (prune.backoff) {
      auto limit = static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(kMaxPeerBackoff).count());
      // Limited while still unsigned, so that a huge value cannot turn negative in the cast. A
      // request for 1,000,000 seconds becomes 86,400.
      backoff = seconds(static_cast<seconds::rep>(std::min(*prune.backoff, limit)));
    }
    add_backoff(*prune.topic_id, from, now + backoff);
  }
}

// ---- backoff ----------------------------------------------------------------------------------

void Router::add_backoff(const std::string& topic, const PeerId& peer, Clock::time_point until) {
  auto& per_topic = backoff_[topic];
  auto it = per_topic.find(peer);
  if (it != per_topic.end()) {
    // A backoff is never shortened: with one ending at 100, a new end of 80 changes nothing.
    it->second = std::max(it->second, until);
    return;
  }
  // A full table refuses only new entries; existing ones can still be extended. backoff_count_ is
  // the total over all topics, so each insert or erase must adjust it.
  if (backoff_count_ >= config_.max_backoffs) return;
  per_topic.emplace(peer, until);
  ++backoff_count_;
}

bool Router::in_backoff(const std::string& topic, const PeerId& peer, Clock::time_point now) const {
  auto b = backoff_.find(topic);
  if (b == backoff_.end()) return false;
  auto e = b->second.find(peer);
  return e != b->second.end() && e->second > now;
}

bool Router::in_backoff_with_slack(const std::string& topic, const PeerId& peer, Clock::time_point now) const {
  // Moving `now` back is the same as extending the end. With a 1 s interval, a slack of 1 and an
  // end at 60, the peer is still avoided at 60.5 and free at 61.
  return in_backoff(topic, peer, now - config_.heartbeat_interval * static_cast<int>(config_.backoff_slack));
}

std::size_t Router::backoff_entries() const { return backoff_count_; }

// ---- heartbeat --------------------------------------------------------------------------------

void Router::on_timer(Clock::time_point now) {
  // A call before the due time does nothing.
  if (now < next_heartbeat_) return;
  heartbeat(now);
  next_heartbeat_ += config_.heartbeat_interval;
  // Missed beats are skipped and not caught up. With a 1 s interval and a beat due at 10, a call
  // at 10.2 sets the next to 11, while a call at 13.4 sets it to 14.4.
  if (next_heartbeat_ <= now) next_heartbeat_ = now + config_.heartbeat_interval;
}

void Router::expire_state(Clock::time_point now) {
  seen_.expire(now);
  published_.expire(now);
  auto slack = config_.heartbeat_interval * static_cast<int>(config_.backoff_slack);
  for (auto t = backoff_.begin(); t != backoff_.end();) {
    std::erase_if(t->second, [&](const auto& e) {
      // Uses the same slack as in_backoff_with_slack(), so an entry is removed only when it no
      // longer keeps us from grafting.
      bool over = e.second + slack <= now;
      if (over) --backoff_count_;
      return over;
    });
    // Also clears topics left without entries, which add_backoff() can create when the table is
    // full.
    t = t->second.empty() ? backoff_.erase(t) : std::next(t);
  }
  std::erase_if(promises_, [&](const auto& e) {
    if (e.second.deadline > now) return false;
    // Peer scoring would penalise this; we only count it.
    ++stats_.broken_promises;
    VK_DEBUG(kRouterLog, "peer did not answer IWANT in time", kv("peer_id", e.second.peer), kv("id", hex_id(e.first)));
    return true;
  });
  for (auto& [_, st] : peers_) {
    st.ihave_received = 0;
    st.iasked = 0;
    st.iwant_served = 0;
  }
}

// Adds an IHAVE for the topic to `control` for some subscribers outside `exclude`, since peers in
// there already get the full messages.
void Router::emit_gossip(const std::string& topic, const PeerSet& exclude,
                         std::map<PeerId, ControlMessage>& control) {
  auto ids = mcache_.gossip_ids(topic);
  if (ids.empty()) return;
  if (ids.size() > config_.max_ihave_length) {
    // Shuffled before the cut, so different beats can announce different ids when there are too
    // many for one IHAVE.
    std::shuffle(ids.begin(), ids.end(), rng_);
    ids.resize(config_.max_ihave_length);
  }
  auto tp = topic_peers_.find(topic);
  if (tp == topic_peers_.end()) return;
  std::size_t eligible = 0;
  for (const auto& p : tp->second) eligible += exclude.contains(p) ? 0 : 1;
  // With gossip_lazy = 6 and gossip_factor = 0.25, 40 eligible peers give 10 targets, while 12
  // give 3 and are raised to 6. pick_peers() copes with n above the number available.
  std::size_t n = std::max(config_.gossip_lazy,
                           static_cast<std::size_t>(std::floor(config_.gossip_factor * static_cast<double>(eligible))));
  auto targets = pick_peers(topic, n, [&](const PeerId& p) { return !exclude.contains(p); });
  ControlIHave ihave;
  ihave.topic_id = topic;
  for (const auto& id : ids) ihave.message_ids.push_back(id_bytes(id));
  for (const auto& p : targets) control[p].ihave.push_back(ihave);
}

void Router::heartbeat(Clock::time_point now) {
  ++heartbeat_ticks_;
  // Runs first, so the grafting below works with current backoffs.
  expire_state(now);
  // The per-heartbeat allowances start again.
  author_messages_.clear();
  for (auto& [_, st] : peers_) st.received_bytes = 0;

  // Control messages of all topics are collected per peer, so each peer gets one RPC at the end.
  std::map<PeerId, ControlMessage> control;
  for (auto& entry : mesh_) {
    // Named references, not structured bindings: lambdas below capture them.
    const std::string& topic = entry.first;
    PeerSet& mesh = entry.second;
    // After this each mesh member is known and subscribed, which the peers_.at() calls below rely
    // on.
    std::erase_if(mesh, [&](const PeerId& p) {
      auto it = peers_.find(p);
      return it == peers_.end() || !it->second.topics.contains(topic);
    });

    if (mesh.size() < config_.mesh_n_low) {
      // Refills to mesh_n, not just to the lower bound: with a target of 6 and 3 members, 3 are
      // picked. The unsigned subtraction needs mesh_n_low to be no larger than mesh_n.
      auto picked = pick_peers(topic, config_.mesh_n - mesh.size(), [&](const PeerId& p) {
        return !mesh.contains(p) && !in_backoff_with_slack(topic, p, now);
      });
      for (const auto& p : picked) {
        mesh.insert(p);
        control[p].graft.push_back(ControlGraft{topic});
      }
    }

    if (mesh.size() > config_.mesh_n_high) {
      std::vector<PeerId> order(mesh.begin(), mesh.end());
      // The order decides who stays: the first mesh_n peers are kept and the others pruned.
      std::shuffle(order.begin(), order.end(), rng_);
      auto is_out = [&](const PeerId& p) { return peers_.at(p).outbound; };
      // Keep at least D_out outbound peers among the D that stay.
      std::size_t outbound_kept = std::count_if(order.begin(), order.begin() + config_.mesh_n, is_out);
      for (std::size_t i = config_.mesh_n; i < order.size() && outbound_kept < config_.mesh_outbound_min; ++i) {
        if (!is_out(order[i])) continue;
        // Searches the kept part from its end for an inbound peer to trade places with. With
        // mesh_n = 4, a minimum of 2 and the order in, out, in, in | in, out, the last peer swaps
        // with the fourth, giving in, out, in, out | in, in.
        for (std::size_t j = config_.mesh_n; j-- > 0;) {
          if (!is_out(order[j])) {
            std::swap(order[i], order[j]);
            ++outbound_kept;
            break;
          }
        }
      }
      for (std::size_t i = config_.mesh_n; i < order.size(); ++i) {
        mesh.erase(order[i]);
        control[order[i]].prune.push_back(make_prune(order[i], topic, config_.prune_backoff));
        // Our own backoff matches the one sent, so we do not graft the peer again while it would
        // refuse us.
        add_backoff(topic, order[i], now + config_.prune_backoff);
      }
    }

    if (mesh.size() >= config_.mesh_n_low) {
      std::size_t outbound = std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound; });
      if (outbound < config_.mesh_outbound_min) {
        // These come on top of the current members, so the mesh may exceed mesh_n. With a minimum
        // of 2 and one outbound member, one more is grafted.
        auto picked = pick_peers(topic, config_.mesh_outbound_min - outbound, [&](const PeerId& p) {
          return !mesh.contains(p) && peers_.at(p).outbound && !in_backoff_with_slack(topic, p, now);
        });
        for (const auto& p : picked) {
          mesh.insert(p);
          control[p].graft.push_back(ControlGraft{topic});
        }
      }
    }

    // Opportunistic grafting compares the mesh's median peer score with a threshold; without
    // peer scoring every score is 0 and the median never falls below it, so the periodic check
    // never grafts (so `opportunistic_graft_ticks` and `opportunistic_graft_peers` have no effect).

    emit_gossip(topic, mesh, control);
  }

  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto last = fanout_last_pub_.find(it->first);
    if (last == fanout_last_pub_.end() || last->second + config_.fanout_ttl < now) {
      // Erased first, as the key is read through the iterator that the next line invalidates.
      fanout_last_pub_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    const std::string& topic = it->first;
    auto& fanout = it->second;
    // Peers that left or unsubscribed are replaced below. Fanout peers get no GRAFT, since we are
    // not in the topic ourselves.
    std::erase_if(fanout, [&](const PeerId& p) {
      auto ps = peers_.find(p);
      return ps == peers_.end() || !ps->second.topics.contains(topic);
    });
    if (fanout.size() < config_.mesh_n) {
      auto picked = pick_peers(topic, config_.mesh_n - fanout.size(), [&](const PeerId& p) { return !fanout.contains(p); });
      fanout.insert(picked.begin(), picked.end());
    }
    emit_gossip(topic, fanout, control);
    ++it;
  }

  // No explicit peers are configured, so the check every `check_explicit_peers_ticks` has
  // nothing to reconnect.

  for (auto& [peer, c] : control) {
    Rpc rpc;
    rpc.control = std::move(c);
    // Peers without any control message are not in the map and get nothing.
    send(peer, rpc);
  }
  // Comes last, so the gossip above still covers the window that was filled since the previous
  // beat.
  mcache_.shift();
}

// ---- inspection -------------------------------------------------------------------------------

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::fanout_peers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  return it == topic_peers_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::size_t Router::queued_bytes(const PeerId& peer) const {
  auto it = peers_.find(peer);
  // Zero for an unknown peer, so a writer whose peer was removed goes to sleep and does not loop.
  return it == peers_.end() ? 0 : it->second.queued_bytes;
}

}  // namespace vellumark::libp2p::gossipsub
