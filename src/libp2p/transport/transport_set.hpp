// Several transports behind one: each address goes to the first transport that takes it.
#pragma once

#include "libp2p/transport/transport.hpp"

#include <vector>

namespace vellumark::libp2p::transport {

class TransportSet final : public Transport {
 public:
  explicit TransportSet(std::vector<TransportPtr> transports) : transports_(std::move(transports)) {}

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override;
  boost::asio::awaitable<Result<Connection>> dial(Multiaddr addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  std::vector<TransportPtr> transports_;
};

}  // namespace vellumark::libp2p::transport
