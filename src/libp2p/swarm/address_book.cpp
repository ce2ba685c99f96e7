/*
 * Keeps peers in a list ordered by last update, with a hash index of iterators into it, so that
 * lookup, refresh and eviction need no scan over peers. Adding goes through touch, which moves or
 * creates the peer's entry at the front and evicts from the back. Reading leaves the order alone.
 */
#include "libp2p/swarm/address_book.hpp"

#include <algorithm>

namespace vellumark::libp2p::swarm {

AddressBook::List::iterator AddressBook::touch(const PeerId& peer) {
  if (auto it = index_.find(peer); it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return entries_.begin();
  }
  entries_.push_front(Entry{peer, {}});
  index_.emplace(peer, entries_.begin());
  while (index_.size() > max_peers_) {
    index_.erase(entries_.back().peer);
    entries_.pop_back();
  }
  return entries_.begin();
}

bool AddressBook::add(const PeerId& peer, const Multiaddr& addr) {
  Multiaddr plain = addr.without_peer_id();
  // With room for no peers, touch would evict the entry it had just made and leave nothing to
  // dereference.
  if (plain.empty() || max_peers_ == 0) return false;
  auto it = touch(peer);
  auto& addrs = it->addrs;
  auto found = std::find(addrs.begin(), addrs.end(), plain);
  bool fresh = found == addrs.end();
  if (!fresh) addrs.erase(found);
  addrs.insert(addrs.begin(), std::move(plain));
  if (addrs.size() > max_per_peer_) addrs.resize(max_per_peer_);
  return fresh;
}

void AddressBook::replace(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  remove(peer);
  // Walks backwards because add inserts in front: {A, B} adds B, then A, and is stored as A, B.
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) add(peer, *it);
}

void AddressBook::remove(const PeerId& peer) {
  auto it = index_.find(peer);
  if (it == index_.end()) return;
  entries_.erase(it->second);
  index_.erase(it);
}

std::vector<Multiaddr> AddressBook::get(const PeerId& peer) const {
  auto it = index_.find(peer);
  if (it == index_.end()) return {};
  return it->second->addrs;
}

}  // namespace vellumark::libp2p::swarm
