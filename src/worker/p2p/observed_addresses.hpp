// Which of the addresses that peers observe for us (identify's observed address) we announce as
// external addresses. Sans-I/O: the caller applies the decision to the host.
//
// An observed address is taken when it can plausibly be dialled:
// - it was observed on a connection the peer dialled to us (the peer reached us there), or
// - its TCP port is one we listen on (the connection reused our listen port), or
// - kObservedAddressConfirmations distinct peers reported it.
// Anything else (typically the ephemeral port of a connection we dialled) stays a candidate.
// At most kMaxObservedExternalAddresses addresses are taken; past that a new one is dropped (the
// host's external set only grows). Candidates are kept to kMaxObservedCandidates, the oldest
// leaving first.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vellumark::worker::p2p {

// The whole external address set, the start-up address included.
inline constexpr std::size_t kMaxExternalAddresses = 8;
// Taken observed addresses: one slot of the set stays with the start-up address. Keep in step
// with the host's own bound on external addresses (src/libp2p/swarm/swarm.cpp).
inline constexpr std::size_t kMaxObservedExternalAddresses = kMaxExternalAddresses - 1;
// Distinct peers that must report an address nothing else vouches for.
inline constexpr std::size_t kObservedAddressConfirmations = 3;
// Reported addresses not taken yet.
inline constexpr std::size_t kMaxObservedCandidates = 32;

enum class ObservedOutcome {
  Taken,      // new: announce it from now on
  Known,      // taken before: nothing changes
  Candidate,  // not vouched for yet
  Dropped,    // vouched for, but the set is full
};

class ObservedAddresses {
 public:
  // `observed` without any /p2p/ part; `role` is our side of the connection it was seen on.
  ObservedOutcome observe(const PeerId& reporter, libp2p::swarm::Role role, const libp2p::Multiaddr& observed,
                           std::span<const std::uint16_t> listen_ports);
  // Taken addresses, in the order taken.
  const std::vector<libp2p::Multiaddr>& taken() const { return taken_; }

 private:
  struct Candidate {
    libp2p::Multiaddr addr;
    std::vector<PeerId> reporters;
  };
  ObservedOutcome take(const libp2p::Multiaddr& addr);

  std::vector<libp2p::Multiaddr> taken_;
  std::deque<Candidate> candidates_;
};

// The TCP ports among `addrs`.
std::vector<std::uint16_t> tcp_ports(std::span<const libp2p::Multiaddr> addrs);

}  // namespace vellumark::worker::p2p
