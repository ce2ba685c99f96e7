// A host with gossipsub for tests: TCP on loopback, Noise, yamux, and one event queue.
#pragma once

#include "libp2p/gossipsub/gossipsub.hpp"
#include "libp2p/noise/secure.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/swarm/stream_io.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>

namespace vellumark::libp2p::gossipsub::testing {

namespace asio = boost::asio;

inline swarm::SecureFn noise_security(Ed25519KeyPair key) {
  return [key](ByteStreamPtr s, swarm::Role role,
               std::optional<PeerId> expected) -> asio::awaitable<Result<swarm::SecuredStream>> {
    Result<noise::SecureChannelPtr> ch = make_error("unset");
    if (role == swarm::Role::Dialer) {
      ch = co_await noise::secure_outbound(std::move(s), key, expected);
    } else {
      ch = co_await noise::secure_inbound(std::move(s), key);
    }
    if (!ch) co_return ch.error();
    PeerId peer = (*ch)->remote_peer();
    co_return swarm::SecuredStream{ByteStreamPtr(std::move(*ch)), std::move(peer)};
  };
}

using HostEvent = std::variant<swarm::SwarmEvent, Event>;

struct GossipHost {
  Ed25519KeyPair key = Ed25519KeyPair::generate().value();
  PeerId peer = PeerId::from_public_key(key.public_key());
  EventQueue<HostEvent> events;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<Gossipsub> gossip;

  explicit GossipHost(asio::any_io_executor ex, bool with_gossipsub = true) : events(ex, 256) {
    auto upgrader = std::make_shared<swarm::StandardUpgrader>(std::string(noise::kProtocolId), noise_security(key));
    swarm = swarm::Swarm::create(ex, peer, std::make_shared<transport::TcpTransport>(ex), upgrader,
                                 sink_into<swarm::SwarmEvent>(events));
    if (with_gossipsub) gossip = Gossipsub::create(swarm, key, Config{}, sink_into<Event>(events));
  }

  Multiaddr listen() { return swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value(); }
  Multiaddr p2p_addr(const Multiaddr& a) const {
    return Multiaddr::parse(a.to_string() + "/p2p/" + peer.to_string()).value();
  }

  // The next gossipsub event of type T that satisfies `pred`; other events are skipped.
  template <class T>
  asio::awaitable<T> next(std::function<bool(const T&)> pred = nullptr) {
    for (;;) {
      auto e = co_await events.receive();
      if (!e) throw std::runtime_error("event queue closed");
      if constexpr (std::is_same_v<T, swarm::ConnectionEstablished>) {
        if (auto* sw = std::get_if<swarm::SwarmEvent>(&*e)) {
          if (auto* c = std::get_if<swarm::ConnectionEstablished>(sw)) co_return *c;
        }
      } else if (auto* g = std::get_if<Event>(&*e)) {
        if (auto* t = std::get_if<T>(g); t && (!pred || pred(*t))) co_return std::move(*t);
      }
    }
  }

  void stop() {
    if (gossip) gossip->shutdown();
    swarm->shutdown();
    events.close();
  }
};

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs `body` on one thread; throws when it throws or does not finish (a hang guard).
inline void run_test(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                     std::chrono::seconds guard = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  io.run_for(guard);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("test coroutine did not finish");
}

}  // namespace vellumark::libp2p::gossipsub::testing
