// A stand-in for relayed connections on loopback: addresses ending in /p2p-circuit are plain TCP
// underneath, but the connections carry the circuit address, so the host and DCUtR treat them
// as relayed. Everything else goes to the loopback TCP transport of the host tests.
#pragma once

#include "../swarm/test_host.hpp"

namespace vellumark::test {

class StandInRelayTransport final : public transport::Transport {
 public:
  explicit StandInRelayTransport(asio::any_io_executor ex) : ex_(ex), tcp_(std::make_shared<LoopbackTcpTransport>(ex)) {}

  static bool circuit(const Multiaddr& a) { return a.without_peer_id().contains(multiaddr::Code::P2pCircuit); }
  // "/ip4/127.0.0.1/tcp/P/p2p-circuit[/p2p/ID]" -> "/ip4/127.0.0.1/tcp/P"
  static Multiaddr underlying(const Multiaddr& a) { return a.without_peer_id().decapsulate(multiaddr::Code::P2pCircuit); }
  static Multiaddr circuit_of(const Multiaddr& a) {
    return a.encapsulate(multiaddr::Component::without_value(multiaddr::Code::P2pCircuit));
  }

  bool can_dial(const Multiaddr& a) const override {
    return circuit(a) ? tcp_->can_dial(underlying(a)) : tcp_->can_dial(a);
  }
  bool can_listen(const Multiaddr& a) const override {
    return circuit(a) ? tcp_->can_listen(underlying(a)) : tcp_->can_listen(a);
  }
  asio::awaitable<Result<transport::Connection>> dial(Multiaddr addr) override {
    if (!circuit(addr)) co_return co_await tcp_->dial(std::move(addr));
    auto c = co_await tcp_->dial(underlying(addr));
    if (c) c->remote_addr = addr.without_peer_id();
    co_return c;
  }
  Result<transport::ListenerPtr> listen(const Multiaddr& addr) override {
    if (!circuit(addr)) return tcp_->listen(addr);
    auto inner = tcp_->listen(underlying(addr));
    if (!inner) return inner.error();
    return transport::ListenerPtr(std::make_unique<CircuitListener>(std::move(*inner)));
  }

 private:
  class CircuitListener final : public transport::Listener {
   public:
    explicit CircuitListener(transport::ListenerPtr inner)
        : inner_(std::move(inner)), addr_(circuit_of(inner_->local_addr())) {}
    const Multiaddr& local_addr() const override { return addr_; }
    asio::awaitable<Result<transport::Connection>> accept() override {
      auto c = co_await inner_->accept();
      if (c) c->remote_addr = circuit_of(c->remote_addr);
      co_return c;
    }
    void close() override { inner_->close(); }

   private:
    transport::ListenerPtr inner_;
    Multiaddr addr_;
  };

  asio::any_io_executor ex_;
  std::shared_ptr<LoopbackTcpTransport> tcp_;
};

}  // namespace vellumark::test
