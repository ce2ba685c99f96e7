// The relay transport: the half of the circuit relay client that sits in the host's transport
// list. Dialing "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<destination>" asks the relay to
// connect us (hop CONNECT) and hands the hop stream on as the raw connection; listening on
// "<relay addr>/p2p/<relay>/p2p-circuit" holds a reservation at the relay and yields the
// connections the relay brings in (stop CONNECT). The host upgrades both like any other.
//
// The work needs the host, while the host is built with its transports: the transport is made
// first, handed to the host, and the relay Client (the other half, made with the host) attaches
// itself. Until then, and after the Client is gone, dials and listens are refused.
#pragma once

#include "libp2p/transport/transport.hpp"

#include <memory>

namespace vellumark::libp2p::relay {

class Client;

class RelayTransport final : public transport::Transport {
 public:
  static std::shared_ptr<RelayTransport> create() { return std::make_shared<RelayTransport>(); }

  // Circuit addresses through one relay; dials need the destination's /p2p at the end.
  bool can_dial(const Multiaddr& addr) const override;
  // Circuit addresses without a destination.
  bool can_listen(const Multiaddr& addr) const override;
  boost::asio::awaitable<Result<transport::Connection>> dial(Multiaddr addr) override;
  Result<transport::ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  friend class Client;
  std::weak_ptr<Client> client_;
};

}  // namespace vellumark::libp2p::relay
