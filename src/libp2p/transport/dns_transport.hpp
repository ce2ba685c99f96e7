// Resolves names in front of another transport: /dnsaddr addresses are expanded from TXT
// records; a leading /dns, /dns4 or /dns6 is replaced by its IP addresses unless the inner
// transport takes the name as it is (WebSocket keeps names for TLS and the Host header).
// The candidates are dialled one after another until one connects.
#pragma once

#include "libp2p/transport/dns_resolver.hpp"
#include "libp2p/transport/transport.hpp"

namespace vellumark::libp2p::transport {

class DnsTransport final : public Transport {
 public:
  DnsTransport(TransportPtr inner, DnsResolverPtr resolver) : inner_(std::move(inner)), resolver_(std::move(resolver)) {}

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override { return inner_->can_listen(addr); }
  boost::asio::awaitable<Result<Connection>> dial(Multiaddr addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override { return inner_->listen(addr); }

  // The addresses a dial of `addr` would try, in order.
  boost::asio::awaitable<Result<std::vector<Multiaddr>>> candidates(const Multiaddr& addr);

 private:
  TransportPtr inner_;
  DnsResolverPtr resolver_;
};

}  // namespace vellumark::libp2p::transport
