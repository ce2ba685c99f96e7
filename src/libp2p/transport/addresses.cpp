/*
 * Translates between multiaddrs and Boost.Asio endpoints and recognises the address shapes the
 * transports accept. Parsing drops the /p2p part first and then checks the remaining components by
 * position, so an address of the wrong shape gives nullopt. In the other direction, multiaddr_of
 * puts the TCP port behind the component that ip_component_of builds.
 */
#include "libp2p/transport/addresses.hpp"

namespace vellumark::libp2p::transport {
namespace ip = boost::asio::ip;

std::optional<ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& full) {
  Multiaddr addr = full.without_peer_id();
  // Exactly host and port may remain: a longer address such as /ip4/A/tcp/P/ws is refused here, so
  // it isn't taken for plain TCP.
  if (addr.size() != 2) return std::nullopt;
  const auto& host = addr.components()[0];
  const auto& port = addr.components()[1];
  if (port.code() != Code::Tcp) return std::nullopt;
  auto v = host.value();
  if (host.code() == Code::Ip4) {
    // The array holds 4 bytes, so an Ip4 component's value must not be longer; the Ip6 branch
    // relies on 16 in the same way.
    ip::address_v4::bytes_type b;
    std::copy(v.begin(), v.end(), b.begin());
    return ip::tcp::endpoint(ip::address_v4(b), *port.port_value());
  }
  if (host.code() == Code::Ip6) {
    ip::address_v6::bytes_type b;
    std::copy(v.begin(), v.end(), b.begin());
    return ip::tcp::endpoint(ip::address_v6(b), *port.port_value());
  }
  return std::nullopt;
}

Multiaddr ip_component_of(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return Multiaddr({*multiaddr::Component::from_value(Code::Ip4, b)});
  }
  auto v6 = a.to_v6();
  // An IPv4 peer on a dual-stack socket shows up as ::ffff:a.b.c.d; name it by its IPv4 address.
  if (v6.is_v4_mapped()) {
    auto b = ip::make_address_v4(ip::v4_mapped, v6).to_bytes();
    return Multiaddr({*multiaddr::Component::from_value(Code::Ip4, b)});
  }
  auto b = v6.to_bytes();
  return Multiaddr({*multiaddr::Component::from_value(Code::Ip6, b)});
}

Multiaddr multiaddr_of(const ip::tcp::endpoint& ep) {
  return ip_component_of(ep.address()).encapsulate(multiaddr::Component::port(Code::Tcp, ep.port()));
}

bool is_dns_name(Code code) { return code == Code::Dns || code == Code::Dns4 || code == Code::Dns6; }

std::optional<WebSocketAddress> parse_websocket_address(const Multiaddr& full) {
  Multiaddr addr = full.without_peer_id();
  const auto& c = addr.components();
  if (c.size() < 3) return std::nullopt;
  const Code host = c[0].code();
  if (host != Code::Ip4 && host != Code::Ip6 && !is_dns_name(host)) return std::nullopt;
  if (c[1].code() != Code::Tcp) return std::nullopt;
  WebSocketAddress out{c[0], *c[1].port_value(), false, std::nullopt, addr};
  std::size_t i = 2;
  if (c.size() == 3 && c[2].code() == Code::Ws) return out;
  if (c.size() == 3 && c[2].code() == Code::Wss) {
    out.tls = true;
    return out;
  }
  // Only the tls forms are left. For /dns4/h/tcp/443/tls/sni/n/ws, i goes from tls at 2 to sni at
  // 3 and stops at 4, where ws must be the last of the 5 components.
  if (c[i].code() != Code::Tls) return std::nullopt;
  out.tls = true;
  ++i;
  if (i < c.size() && c[i].code() == Code::Sni) {
    out.sni = c[i].value_text();
    ++i;
  }
  if (i + 1 == c.size() && c[i].code() == Code::Ws) return out;
  return std::nullopt;
}

}  // namespace vellumark::libp2p::transport
