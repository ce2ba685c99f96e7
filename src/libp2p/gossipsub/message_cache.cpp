/*
 * Stores messages by id and remembers in which heartbeat window each arrived. put() adds to the
 * newest window and shift() drops the oldest, so an entry lives until its window falls off the
 * end. The byte total and per-author counts follow the entries, so put() and forget() must change
 * them together.
 */
#include "libp2p/gossipsub/message_cache.hpp"

namespace vellumark::libp2p::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t capacity,
                           std::size_t max_bytes, std::size_t max_per_author)
    : history_gossip_(history_gossip),
      capacity_(capacity),
      max_bytes_(max_bytes),
      max_per_author_(max_per_author),
      windows_(history_length == 0 ? 1 : history_length) {}

std::size_t MessageCache::footprint(const Message& m) {
  auto size = [](const auto& field) -> std::size_t { return field ? field->size() : 0; };
  return size(m.from) + size(m.data) + size(m.seqno) + size(m.topic) + size(m.signature) + size(m.key);
}

bool MessageCache::put(const MessageId& id, Message message) {
  if (entries_.size() >= capacity_ || entries_.contains(id)) return false;
  const std::size_t cost = footprint(message);
  // Subtracting from the limit avoids overflow in bytes_ + cost. With a limit of 1000 and 900
  // used, a cost of 100 fits and 101 is refused.
  if (cost > max_bytes_ - std::min(bytes_, max_bytes_)) return false;
  const Bytes author = message.from.value_or(Bytes{});
  if (auto it = per_author_.find(author); it != per_author_.end() && it->second >= max_per_author_) return false;
  std::string topic = message.topic.value_or("");
  entries_.emplace(id, Entry{std::move(message), {}});
  windows_.front().emplace_back(id, std::move(topic));
  bytes_ += cost;
  ++per_author_[author];
  return true;
}

void MessageCache::forget(const MessageId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  bytes_ -= footprint(it->second.message);
  const Bytes author = it->second.message.from.value_or(Bytes{});
  if (auto a = per_author_.find(author); a != per_author_.end() && --a->second == 0) per_author_.erase(a);
  entries_.erase(it);
}

const Message* MessageCache::get(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.message;
}

const Message* MessageCache::get_for_iwant(const MessageId& id, const PeerId& peer, std::size_t max_transmissions) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  std::size_t& count = it->second.iwant_counts[peer];
  // With a limit of 3, a peer's first three requests succeed and the fourth gets null. Other peers
  // have their own counts.
  if (count >= max_transmissions) return nullptr;
  ++count;
  return &it->second.message;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> ids;
  for (std::size_t w = 0; w < windows_.size() && w < history_gossip_; ++w) {
    for (const auto& [id, t] : windows_[w]) {
      if (t == topic) ids.push_back(id);
    }
  }
  return ids;
}

// With three windows, a message is dropped at the third shift after its put().
void MessageCache::shift() {
  for (const auto& [id, topic] : windows_.back()) forget(id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace vellumark::libp2p::gossipsub
