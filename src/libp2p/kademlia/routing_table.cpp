/*
 * Stores peers in buckets chosen by the XOR distance between their key and ours. New entries go to
 * the back of a bucket and existing ones never move, so position shows age, and eviction relies on
 * that. The local peer has distance zero and therefore no bucket, which each lookup checks before
 * indexing.
 */
#include "libp2p/kademlia/routing_table.hpp"

#include <algorithm>

namespace vellumark::libp2p::kademlia {

RoutingTable::RoutingTable(const PeerId& local, std::size_t bucket_size)
    : local_key_(key_of(local)), bucket_size_(bucket_size == 0 ? 1 : bucket_size) {}

namespace {
// Moves each given address to the front, so the last one ends up first: [A, B] merged with [B, C]
// becomes [C, B, A]. An address already in front counts as no change.
bool merge_addresses(std::vector<Multiaddr>& have, const std::vector<Multiaddr>& add) {
  bool changed = false;
  for (const auto& a : add) {
    auto it = std::find(have.begin(), have.end(), a);
    if (it != have.end() && it == have.begin()) continue;
    if (it != have.end()) have.erase(it);
    have.insert(have.begin(), a);
    changed = true;
  }
  // The newest are in front, so trimming drops the addresses that have gone longest without being
  // given again.
  if (have.size() > kMaxAddressesPerPeer) have.resize(kMaxAddressesPerPeer);
  return changed;
}
}  // namespace

UpdateResult RoutingTable::update(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected) {
  UpdateResult r;
  Key k = key_of(peer);
  auto index = bucket_index(distance(local_key_, k));
  if (!index) {
    r.rejected = true;
    return r;
  }
  auto& bucket = buckets_[*index];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.peer == peer; });
  if (it != bucket.end()) {
    // An update can only raise the flag; clearing it is left to set_connected(), so an update
    // passing false cannot make a live peer evictable.
    if (connected) it->connected = true;
    r.addresses_changed = merge_addresses(it->addrs, addrs);
    return r;
  }
  if (bucket.size() >= bucket_size_) {
    // The oldest disconnected entry makes room; live entries are never pushed out.
    auto victim = std::find_if(bucket.begin(), bucket.end(), [](const Entry& e) { return !e.connected; });
    if (victim == bucket.end()) {
      r.rejected = true;
      return r;
    }
    r.evicted = victim->peer;
    bucket.erase(victim);
  }
  // The key is stored with the entry so that closest() need not hash every peer again.
  Entry e{peer, k, {}, connected};
  merge_addresses(e.addrs, addrs);
  bucket.push_back(std::move(e));
  r.inserted = true;
  r.addresses_changed = !addrs.empty();
  return r;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected) {
  auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return;
  for (auto& e : buckets_[*index]) {
    if (e.peer == peer) e.connected = connected;
  }
}

void RoutingTable::remove(const PeerId& peer) {
  auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return;
  std::erase_if(buckets_[*index], [&](const Entry& e) { return e.peer == peer; });
}

const Entry* RoutingTable::find(const PeerId& peer) const {
  auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return nullptr;
  for (const auto& e : buckets_[*index]) {
    if (e.peer == peer) return &e;
  }
  return nullptr;
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

// Sorts the whole table instead of walking buckets outward from the target; asking for more peers
// than exist returns them all. The pointers spare copying peers that are not returned.
std::vector<PeerId> RoutingTable::closest(const Key& target, std::size_t count) const {
  std::vector<std::pair<Distance, const PeerId*>> all;
  for (const auto& b : buckets_) {
    for (const auto& e : b) all.emplace_back(distance(target, e.key), &e.peer);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  for (std::size_t i = 0; i < all.size() && i < count; ++i) out.push_back(*all[i].second);
  return out;
}

std::optional<std::size_t> RoutingTable::closest_non_empty_bucket() const {
  // Lower buckets hold smaller distances, so the first non-empty one contains the peer nearest to
  // our own key.
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (!buckets_[i].empty()) return i;
  }
  return std::nullopt;
}

}  // namespace vellumark::libp2p::kademlia
