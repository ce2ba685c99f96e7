// Message ids remembered for a fixed time, with a hard cap: when full, the oldest go first.
#pragma once

#include "libp2p/gossipsub/config.hpp"
#include "libp2p/gossipsub/signed_message.hpp"

#include <deque>
#include <unordered_set>
#include <utility>

namespace vellumark::libp2p::gossipsub {

class SeenCache {
 public:
  SeenCache(Duration ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}

  bool contains(const MessageId& id) const { return ids_.contains(id); }

  // False when the id was already present.
  bool insert(const MessageId& id, Clock::time_point now) {
    expire(now);
    if (!ids_.insert(id).second) return false;
    order_.emplace_back(now + ttl_, id);
    while (ids_.size() > capacity_) pop_oldest();
    return true;
  }

  void expire(Clock::time_point now) {
    while (!order_.empty() && order_.front().first <= now) pop_oldest();
  }

  std::size_t size() const { return ids_.size(); }

 private:
  void pop_oldest() {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }

  Duration ttl_;
  std::size_t capacity_;
  std::unordered_set<MessageId, MessageIdHash> ids_;
  std::deque<std::pair<Clock::time_point, MessageId>> order_;
};

}  // namespace vellumark::libp2p::gossipsub
