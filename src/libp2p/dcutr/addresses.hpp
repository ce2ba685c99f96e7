// Which addresses a hole punch sends and dials.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <vector>

namespace vellumark::libp2p::dcutr {

struct AddressPolicy {
  // Loopback addresses are useless between hosts and would let a peer point our dials at our
  // own services; tests on one machine allow them.
  bool allow_loopback = false;
};

// An address through a relay (it has a /p2p-circuit component).
bool is_relayed(const Multiaddr& addr);

// The addresses worth trying for a direct connection with `peer`, in order, without duplicates,
// at most kMaxAddresses: an IP (v4 or v6, not unspecified; loopback only when allowed) with a
// port, not relayed, and without a /p2p component naming another peer. A trailing /p2p of
// `peer` is removed.
std::vector<Multiaddr> direct_candidates(const std::vector<Multiaddr>& addrs, const PeerId& peer,
                                         const AddressPolicy& policy);

}  // namespace vellumark::libp2p::dcutr
