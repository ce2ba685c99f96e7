// Which addresses count for AutoNAT: public IPs, the addresses a client asks to be dialled at,
// and the addresses a server may dial back.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace vellumark::libp2p::autonat {

// True for addresses reachable on the public internet: not private, loopback, link-local,
// shared (100.64.0.0/10), documentation, benchmarking, multicast or reserved ranges.
// An IPv4-mapped IPv6 address is judged by its IPv4 address.
bool is_public_ip(const boost::asio::ip::address& ip);

// The IP of an address that begins with /ip4 or /ip6; nullopt for anything else (DNS names,
// relayed addresses are judged elsewhere).
std::optional<boost::asio::ip::address> leading_ip(const Multiaddr& addr);

// A direct address (no p2p-circuit) that begins with an IP, public when `only_public`.
bool is_direct_ip_address(const Multiaddr& addr, bool only_public);

// Our addresses worth asking a server to dial: direct IP addresses (public ones only when
// `only_public`), without /p2p, each once, in order.
std::vector<Multiaddr> probe_candidates(const std::vector<Multiaddr>& ours, bool only_public);

// The addresses a server dials for `client`: each requested address that begins with an IP,
// with that IP replaced by `observed_ip` (the IP the request came from, so the server never dials anyone
// else), relayed addresses and addresses naming another peer dropped, /p2p/<client> appended,
// duplicates dropped, at most `max` kept.
std::vector<Multiaddr> dial_back_addresses(const PeerId& client, const boost::asio::ip::address& observed_ip,
                                           const std::vector<Multiaddr>& requested, std::size_t max);

}  // namespace vellumark::libp2p::autonat
