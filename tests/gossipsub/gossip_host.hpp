// A host with gossipsub for tests: TCP on loopback, Noise, yamux, and one event queue.
#pragma once

#include "libp2p/gossipsub/gossipsub.hpp"
#include "libp2p/noise/secure.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/core/stream_io.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include "../support/run_test.hpp"
#include "topic.hpp"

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

using vellumark::test::run_test;
using vellumark::test::sleep_for;

using HostEvent = std::variant<swarm::SwarmEvent, Event>;

// Both sinks feed the one queue, so next() sees swarm and gossipsub events in the order they were
// queued. The peer id is derived from the key, so `key` has to stay declared before `peer`.
struct GossipHost {
  Ed25519KeyPair key = Ed25519KeyPair::generate().value();
  PeerId peer = PeerId::from_public_key(key.public_key());
  EventQueue<HostEvent> events;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<Gossipsub> gossip;

  explicit GossipHost(asio::any_io_executor ex, bool with_gossipsub = true) : events(ex, 256) {
    swarm = swarm::Swarm::create(ex, peer, std::make_shared<transport::TcpTransport>(ex),
                                 swarm::make_noise_yamux_upgrader(key),
                                 sink_into<swarm::SwarmEvent>(events));
    // Without gossipsub the pointer stays null and the queue carries swarm events alone; a test
    // can then open a stream by hand and write raw frames.
    if (with_gossipsub) {
      gossip = Gossipsub::create(swarm, key, Config{}, sink_into<Event>(events));
      gossip->subscribe(std::string(kHeartbeatTopic));
    }
  }

  // Port 0 lets the system pick a free port; the returned address is the one to dial.
  Multiaddr listen() { return swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value(); }
  Multiaddr p2p_addr(const Multiaddr& a) const {
    return Multiaddr::parse(a.to_string() + "/p2p/" + peer.to_string()).value();
  }

  // The next gossipsub event of type T that satisfies `pred`; other events are skipped.
  template <class T>
  asio::awaitable<T> next(std::function<bool(const T&)> pred = nullptr) {
    // Events that do not match are consumed, not put back, so await them in the order they are
    // expected: waiting for a message first would lose a subscription queued before it.
    for (;;) {
      auto e = co_await events.receive();
      if (!e) throw std::runtime_error("event queue closed");
      // std::get_if compiles only for a type the variant holds, so the place to look is chosen at
      // compile time.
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
    // Gossipsub runs on the swarm, so it stops first. The queue closes after both of its
    // producers, and a next() that finds it closed throws.
    if (gossip) gossip->shutdown();
    swarm->shutdown();
    events.close();
  }
};

}  // namespace vellumark::libp2p::gossipsub::testing
