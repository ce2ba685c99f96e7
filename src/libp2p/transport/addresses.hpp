// Conversions between multiaddrs and IP endpoints, and the shapes of address each transport takes.
#pragma once

#include "common/error.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace vellumark::libp2p::transport {

using multiaddr::Code;

// "/ip4/A/tcp/P" or "/ip6/A/tcp/P", optionally followed by "/p2p/ID".
std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint_of(const Multiaddr& addr);
Multiaddr multiaddr_of(const boost::asio::ip::tcp::endpoint& ep);
Multiaddr ip_component_of(const boost::asio::ip::address& ip);

bool is_dns_name(Code code);  // dns, dns4, dns6 (not dnsaddr)

// The parts of a WebSocket address: <host>/tcp/<port>/(ws | wss | tls/ws | tls/sni/<name>/ws)[/p2p/ID]
// with <host> one of ip4, ip6, dns, dns4, dns6.
struct WebSocketAddress {
  multiaddr::Component host;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> sni;
  Multiaddr without_peer;  // the address without its /p2p part
};
std::optional<WebSocketAddress> parse_websocket_address(const Multiaddr& addr);

}  // namespace vellumark::libp2p::transport
