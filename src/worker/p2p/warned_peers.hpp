// Which peers a WARN was already written about, so a peer repeating what it did (a flood of
// identify exchanges, say) costs one WARN line and DEBUG lines after it. Bounded: past
// kMaxWarnedPeers further peers get DEBUG lines only.
#pragma once

#include "common/peer_id.hpp"

#include <cstddef>
#include <set>

namespace vellumark::worker::p2p {

inline constexpr std::size_t kMaxWarnedPeers = 32;

class WarnedPeers {
 public:
  // True the first time `peer` is named while there is room: write the WARN then.
  bool first(const PeerId& peer) {
    if (peers_.size() >= kMaxWarnedPeers) return false;
    return peers_.insert(peer).second;
  }

 private:
  std::set<PeerId> peers_;
};

}  // namespace vellumark::worker::p2p
