/*
 * Picks, from a list of addresses, those to try for a direct connection to one peer. Each is
 * stripped of its peer id, tested against the policy and added once, in input order, until
 * kMaxAddresses have been accepted; rejected entries do not count.
 */
#include "libp2p/dcutr/addresses.hpp"

#include "libp2p/dcutr/message.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace vellumark::libp2p::dcutr {

using multiaddr::Code;

bool is_relayed(const Multiaddr& addr) { return addr.contains(Code::P2pCircuit); }

namespace {

bool acceptable(const Multiaddr& a, const AddressPolicy& policy) {
  if (a.size() < 2 || is_relayed(a)) return false;
  const auto& first = a.front();
  if (first.code() != Code::Ip4 && first.code() != Code::Ip6) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(first.value_text(), ec);
  if (ec || ip.is_unspecified() || ip.is_multicast()) return false;
  if (ip.is_loopback() && !policy.allow_loopback) return false;
  // Refuses IPv4 written as IPv6, such as ::ffff:127.0.0.1.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return false;
  return a.components()[1].port_value().has_value();
}

}  // namespace

std::vector<Multiaddr> direct_candidates(const std::vector<Multiaddr>& addrs, const PeerId& peer,
                                         const AddressPolicy& policy) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (out.size() >= kMaxAddresses) break;
    // An address without a peer id passes; one naming another peer, or an unreadable id, is
    // skipped.
    if (auto id = a.peer_id()) {
      auto p = PeerId::from_bytes(*id);
      if (!p || *p != peer) continue;
    }
    Multiaddr plain = a.without_peer_id();
    if (!acceptable(plain, policy)) continue;
    if (std::find(out.begin(), out.end(), plain) != out.end()) continue;
    out.push_back(std::move(plain));
  }
  return out;
}

}  // namespace vellumark::libp2p::dcutr
