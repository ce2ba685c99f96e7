// Recently seen messages, kept for `history_length` heartbeats so peers can fetch them with
// IWANT; the newest `history_gossip` heartbeats are announced in IHAVE.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/gossipsub/rpc.hpp"
#include "libp2p/gossipsub/signed_message.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellumark::libp2p::gossipsub {

class MessageCache {
 public:
  MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t capacity,
               std::size_t max_bytes = SIZE_MAX, std::size_t max_per_author = SIZE_MAX);

  // False when the id is cached already, or the cache is full in entries or bytes, or the
  // message's author has its share cached already.
  bool put(const MessageId& id, Message message);
  const Message* get(const MessageId& id) const;
  // The message for an IWANT from `peer`, counting the request; nullopt once the peer asked
  // for it more than `max_transmissions` times.
  const Message* get_for_iwant(const MessageId& id, const PeerId& peer, std::size_t max_transmissions);
  // Ids of messages on `topic` from the newest `history_gossip` heartbeats.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Called every heartbeat: the oldest window is dropped.
  void shift();

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  // What one cached message costs: its fields' bytes.
  static std::size_t footprint(const Message& m);

 private:
  struct Entry {
    Message message;
    std::map<PeerId, std::size_t> iwant_counts;
  };
  void forget(const MessageId& id);

  std::size_t history_gossip_;
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t max_per_author_;
  std::size_t bytes_ = 0;
  std::map<Bytes, std::size_t> per_author_;  // author id bytes -> cached messages
  std::unordered_map<MessageId, Entry, MessageIdHash> entries_;
  std::deque<std::vector<std::pair<MessageId, std::string>>> windows_;  // newest first
};

}  // namespace vellumark::libp2p::gossipsub
