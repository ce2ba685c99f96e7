// The routing table: 256 k-buckets by XOR distance from our key. Within a bucket the oldest
// entries come first and are kept: a full bucket takes a new peer only in place of a
// disconnected one.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/kademlia/key.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace vellumark::libp2p::kademlia {

inline constexpr std::size_t kBucketSize = 20;
inline constexpr std::size_t kBucketCount = 256;
inline constexpr std::size_t kMaxAddressesPerPeer = 16;

struct Entry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addrs;  // newest first
  bool connected = false;
};

// What an update did.
struct UpdateResult {
  bool inserted = false;       // the peer is new in the table
  bool addresses_changed = false;
  std::optional<PeerId> evicted;  // the disconnected peer it replaced
  bool rejected = false;       // its bucket is full of connected peers (or it is us)
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, std::size_t bucket_size = kBucketSize);

  const Key& local_key() const { return local_key_; }
  // Adds the peer, or adds an address to it; `connected` marks it connected.
  UpdateResult update(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected);
  // Marks a known peer connected or disconnected.
  void set_connected(const PeerId& peer, bool connected);
  void remove(const PeerId& peer);

  const Entry* find(const PeerId& peer) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const std::vector<Entry>& bucket(std::size_t index) const { return buckets_[index]; }
  // Up to `count` peers closest to `target`, closest first.
  std::vector<PeerId> closest(const Key& target, std::size_t count) const;
  // The smallest index of a non-empty bucket.
  std::optional<std::size_t> closest_non_empty_bucket() const;

 private:
  Key local_key_;
  std::size_t bucket_size_;
  std::array<std::vector<Entry>, kBucketCount> buckets_;
};

}  // namespace vellumark::libp2p::kademlia
