/*
 * Chooses the addresses used in AutoNAT reachability probes, for both roles. probe_candidates
 * filters our own addresses down to direct IP ones, optionally public only, by way of leading_ip
 * and the range checks. dial_back_addresses works on a client's list instead: it keeps the
 * transport part of each entry but puts the observed IP in front and the client's peer ID in the
 * result. The functions share no mutable state, and both lists keep the order of their input.
 */
#include "libp2p/autonat/addresses.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vellumark::libp2p::autonat {

namespace ip = boost::asio::ip;
using multiaddr::Code;
using multiaddr::Component;

namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

// Each octet is widened before the shift, since a promoted int could overflow at 24 bits. v4(10,
// 0, 0, 0) is 0x0A000000, the same order as to_uint.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Ranges that are not reachable from the internet (IANA special-purpose registry).
constexpr std::array<V4Range, 14> kNonPublicV4{{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

bool in_range(std::uint32_t a, const V4Range& r) {
  std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (a & mask) == (r.base & mask);
}

bool is_public_v4(const ip::address_v4& addr) {
  std::uint32_t a = addr.to_uint();
  // Two anycast services inside 192.0.0.0/24 are globally reachable.
  if (a == v4(192, 0, 0, 9) || a == v4(192, 0, 0, 10)) return true;
  return std::none_of(kNonPublicV4.begin(), kNonPublicV4.end(), [a](const V4Range& r) { return in_range(a, r); });
}

bool is_public_v6(const ip::address_v6& addr) {
  if (addr.is_v4_mapped()) return is_public_v4(ip::make_address_v4(ip::v4_mapped, addr));
  auto b = addr.to_bytes();
  auto seg = [&](int i) { return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  // Global unicast is 2000::/3; everything else (loopback, ULA fc00::/7, link-local,
  // multicast, NAT64, discard) is not public.
  if ((b[0] & 0xe0) != 0x20) return false;
  if (seg(0) == 0x2001 && seg(1) == 0x0db8) return false;  // documentation
  // This is 2001::/23. 2001:20:: lies inside it and passes as orchid2, 2001:0:: fails, and
  // 2001:4860:: is outside and falls through to true.
  if (seg(0) == 0x2001 && seg(1) < 0x0200) {
    // IETF protocol assignments, except the parts that are globally reachable.
    bool amt = seg(1) == 0x0003;
    bool as112 = seg(1) == 0x0004 && seg(2) == 0x0112;
    bool orchid2 = seg(1) >= 0x0020 && seg(1) <= 0x002f;
    return amt || as112 || orchid2;
  }
  return true;
}

Component ip_component(const ip::address& a) {
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return Component::from_value(Code::Ip4, bytes).value();
  }
  auto v6 = a.to_v6();
  // A mapped address yields an Ip4 component, so an IPv4 peer seen through an IPv6 socket gets the
  // same form as one seen directly.
  if (v6.is_v4_mapped()) {
    auto bytes = ip::make_address_v4(ip::v4_mapped, v6).to_bytes();
    return Component::from_value(Code::Ip4, bytes).value();
  }
  auto bytes = v6.to_bytes();
  return Component::from_value(Code::Ip6, bytes).value();
}

}  // namespace

bool is_public_ip(const ip::address& addr) {
  return addr.is_v4() ? is_public_v4(addr.to_v4()) : is_public_v6(addr.to_v6());
}

std::optional<ip::address> leading_ip(const Multiaddr& addr) {
  if (addr.empty()) return std::nullopt;
  const auto& c = addr.front();
  auto v = c.value();
  // The size test keeps the copy within the fixed four-byte array; the IPv6 branch does the same
  // for sixteen.
  if (c.code() == Code::Ip4 && v.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy(v.begin(), v.end(), b.begin());
    return ip::address(ip::address_v4(b));
  }
  if (c.code() == Code::Ip6 && v.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(v.begin(), v.end(), b.begin());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

bool is_direct_ip_address(const Multiaddr& addr, bool only_public) {
  // In a circuit address the leading IP belongs to the relay, so it says nothing about reaching
  // the target directly.
  if (addr.contains(Code::P2pCircuit)) return false;
  auto a = leading_ip(addr);
  if (!a) return false;
  return !only_public || is_public_ip(*a);
}

std::vector<Multiaddr> probe_candidates(const std::vector<Multiaddr>& ours, bool only_public) {
  std::vector<Multiaddr> out;
  for (const auto& a : ours) {
    if (!is_direct_ip_address(a, only_public)) continue;
    Multiaddr bare = a.without_peer_id();
    // Compared after without_peer_id, so entries that become equal through it are kept once, at
    // the first one's place.
    if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
  }
  return out;
}

std::vector<Multiaddr> dial_back_addresses(const PeerId& client, const ip::address& observed_ip,
                                           const std::vector<Multiaddr>& requested, std::size_t max) {
  const Component observed = ip_component(observed_ip);
  const Component client_id = Component::from_value(Code::P2p, client.to_bytes()).value();
  std::vector<Multiaddr> out;
  for (const auto& req : requested) {
    // Counts accepted addresses only; rejected and duplicate requests use up none of max, and a
    // max of 0 gives an empty list.
    if (out.size() >= max) break;
    // Only an address that begins with the IP: one with a host name or anything else before
    // it would be dialled somewhere else whatever IP follows.
    std::vector<Component> parts = req.components();
    if (parts.empty() || (parts[0].code() != Code::Ip4 && parts[0].code() != Code::Ip6)) continue;
    // The requested IP is discarded whatever its value, and its family may change too: an Ip6
    // entry becomes Ip4 when the observed address is IPv4.
    parts[0] = observed;
    bool valid = true;
    bool names_client = false;
    for (const auto& c : parts) {
      if (c.code() == Code::P2pCircuit) valid = false;
      if (c.code() == Code::P2p) {
        // The client's own ID is accepted where it stands; any other peer ID rules the whole entry
        // out.
        if (c == client_id) {
          names_client = true;
        } else {
          valid = false;
        }
      }
    }
    if (!valid) continue;
    Multiaddr addr(std::move(parts));
    if (!names_client) addr.push_back(client_id);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace vellumark::libp2p::autonat
