// Addresses per peer, for dials: least recently updated peers are forgotten first.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

namespace vellumark::libp2p::swarm {

class AddressBook {
 public:
  explicit AddressBook(std::size_t max_peers = 1024, std::size_t max_addresses_per_peer = 32)
      : max_peers_(max_peers), max_per_peer_(max_addresses_per_peer) {}

  // Adds (or refreshes) an address; a trailing /p2p component is dropped. Returns true when new.
  bool add(const PeerId& peer, const Multiaddr& addr);
  // Replaces everything known about the peer.
  void replace(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  void remove(const PeerId& peer);
  // Newest first.
  std::vector<Multiaddr> get(const PeerId& peer) const;
  std::size_t peer_count() const { return index_.size(); }

 private:
  struct Entry {
    PeerId peer;
    std::vector<Multiaddr> addrs;  // newest first
  };
  using List = std::list<Entry>;  // most recently updated first

  List::iterator touch(const PeerId& peer);

  std::size_t max_peers_;
  std::size_t max_per_peer_;
  List entries_;
  std::unordered_map<PeerId, List::iterator> index_;
};

}  // namespace vellumark::libp2p::swarm
