// Which of the addresses that peers observe for us (identify's observed address) we announce as
// external addresses. Sans-I/O: the caller applies the decision to the host.
//
// An observed address is taken once kObservedAddressConfirmations distinct peers reported it,
// whatever the direction of the connections it was seen on: one peer alone can report anything.
// Each peer's vote counts for the address it reported last only, so one peer holds at most one
// candidate. A taken address that nobody reports again for kObservedAddressLifetime is retired,
// and when the set is full a newly confirmed address replaces the one reported least recently:
// so the set can neither be filled nor frozen by what one peer says. Candidates are kept to
// kMaxObservedCandidates, the oldest leaving first.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vellumark::worker::p2p {

// The whole external address set, the start-up address included: the host's own bound.
using libp2p::swarm::kMaxExternalAddresses;
// Taken observed addresses: one slot of the set stays with the start-up address.
inline constexpr std::size_t kMaxObservedExternalAddresses = kMaxExternalAddresses - 1;
// Distinct peers that must report an address before it is announced.
inline constexpr std::size_t kObservedAddressConfirmations = 3;
// Reported addresses not taken yet.
inline constexpr std::size_t kMaxObservedCandidates = 32;
// A taken address not reported again for this long is retired. Connected peers identify again
// every 5 minutes, so an address still in use is reported several times within it.
inline constexpr std::chrono::minutes kObservedAddressLifetime{15};

enum class ObservedOutcome {
  Taken,      // new: announce it from now on (it may have replaced a retired one)
  Known,      // taken before: its lifetime starts again
  Candidate,  // not confirmed by enough peers yet
};

class ObservedAddresses {
 public:
  using Clock = std::chrono::steady_clock;

  // `observed` without any /p2p/ part.
  ObservedOutcome observe(const PeerId& reporter, const libp2p::Multiaddr& observed, Clock::time_point now);
  // Taken addresses that aged out or were replaced since the last call: the caller withdraws them.
  std::vector<libp2p::Multiaddr> take_retired();
  // Taken addresses, in the order taken.
  std::vector<libp2p::Multiaddr> taken() const;

 private:
  struct Taken {
    libp2p::Multiaddr addr;
    Clock::time_point last_reported;
  };
  struct Candidate {
    libp2p::Multiaddr addr;
    std::vector<PeerId> reporters;
  };
  void expire(Clock::time_point now);
  ObservedOutcome take(const libp2p::Multiaddr& addr, Clock::time_point now);

  std::vector<Taken> taken_;
  std::deque<Candidate> candidates_;
  std::vector<libp2p::Multiaddr> retired_;
};

// The TCP ports among `addrs`.
std::vector<std::uint16_t> tcp_ports(std::span<const libp2p::Multiaddr> addrs);

// Where a peer behind a NAT may be reachable, from how one peer observed it: the observed IP
// at each of our TCP listen `ports` (a connection we opened leaves from a port of its own, which
// the NAT may keep, but nothing listens there). Empty when `observed` is not an IP and TCP
// address; without any /p2p/ part.
std::vector<libp2p::Multiaddr> at_listen_ports(const libp2p::Multiaddr& observed, std::span<const std::uint16_t> ports);

}  // namespace vellumark::worker::p2p
