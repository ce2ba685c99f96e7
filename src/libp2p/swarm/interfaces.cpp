/*
 * Turns a wildcard listen address into concrete ones by walking the system's interface list and
 * swapping the leading IP component for each matching address. Non-wildcard input, a failed query
 * and an empty result all give back the address unchanged, so callers get at least one entry.
 */
#include "libp2p/swarm/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vellumark::libp2p::swarm {

using multiaddr::Code;
using multiaddr::Component;

std::vector<Multiaddr> expand_unspecified(const Multiaddr& addr) {
  if (addr.empty()) return {addr};
  const Component& first = addr.front();
  auto value = first.value();
  bool v4 = first.code() == Code::Ip4;
  bool v6 = first.code() == Code::Ip6;
  if (!(v4 || v6) || !std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) return {addr};

  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {addr};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs reports interfaces without an address as a null pointer.
    if (i->ifa_addr == nullptr) continue;
    std::optional<Component> c;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds the address in network byte order.
      c = Component::ip4(ntohl(sin->sin_addr.s_addr));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;  // needs a zone to be dialable
      auto r = Component::from_value(Code::Ip6, std::span<const std::uint8_t>(sin6->sin6_addr.s6_addr, 16));
      if (r) c = std::move(*r);
    }
    if (!c) continue;
    std::vector<Component> comps = addr.components();
    comps.front() = std::move(*c);
    Multiaddr m(std::move(comps));
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  ::freeifaddrs(list);
  if (out.empty()) out.push_back(addr);
  return out;
}

}  // namespace vellumark::libp2p::swarm
