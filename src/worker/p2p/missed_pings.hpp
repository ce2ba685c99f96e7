// Unanswered pings on our own links (the bootstrap, the master), counted per peer, so a link
// that went silent without closing (a peer gone behind a dead route) is closed and dialled
// again. Only those peers are fed, and a peer's count goes when it answers or its link closes.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"

#include <cstddef>
#include <map>

namespace vellumark::worker::p2p {

inline constexpr std::size_t kMaxMissedPings = 2;

class MissedPings {
 public:
  // A ping to `peer` went unanswered. True when that makes kMaxMissedPings in a row: close the
  // link (the count starts again).
  bool missed(const PeerId& peer) {
    if (++misses_[peer] < kMaxMissedPings) return false;
    misses_.erase(peer);
    return true;
  }
  // A ping to `peer` failed. Only a ping that went unanswered until its time was up is a miss;
  // a peer that refused the protocol, reset or ended the stream is there, and a closing link
  // is seen as such. True as for `missed`.
  bool failed(const PeerId& peer, ErrorKind kind) {
    if (kind == ErrorKind::Timeout) return missed(peer);
    answered(peer);
    return false;
  }
  void answered(const PeerId& peer) { misses_.erase(peer); }
  void forget(const PeerId& peer) { misses_.erase(peer); }

 private:
  std::map<PeerId, std::size_t> misses_;
};

}  // namespace vellumark::worker::p2p
