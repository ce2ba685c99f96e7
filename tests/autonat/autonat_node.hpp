// A test node with the real stack (TCP, Noise, yamux), identify and AutoNAT, all events in one
// queue.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/autonat/autonat.hpp"
#include "libp2p/identify/identify.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace vellumark::test {

namespace asio = boost::asio;
using namespace vellumark::libp2p;

using AutonatNodeEvent = std::variant<swarm::SwarmEvent, identify::Event, autonat::Event>;

// Whether T is one of the variant's alternatives.
template <class T, class V>
constexpr bool holds_alternative_type = false;
template <class T, class... A>
constexpr bool holds_alternative_type<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);

// Durations short enough for tests; the probe logic is the same.
inline autonat::Config fast_autonat_config() {
  autonat::Config c;
  c.boot_delay = std::chrono::milliseconds(50);
  c.retry_interval = std::chrono::milliseconds(300);
  c.refresh_interval = std::chrono::seconds(5);
  c.throttle_server_period = std::chrono::milliseconds(200);
  c.timeout = std::chrono::seconds(10);
  c.dial_back_timeout = std::chrono::seconds(5);
  // Scaled down with the probe interval, or a client probing every 300 ms meets the limit.
  c.throttle_clients_period = std::chrono::milliseconds(200);
  return c;
}

struct AutonatNode {
  Ed25519KeyPair key;
  PeerId peer;
  EventQueue<AutonatNodeEvent> events;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<identify::Identify> identify;
  std::shared_ptr<autonat::AutoNat> autonat;

  AutonatNode(asio::any_io_executor ex, autonat::Config config)
      : key(Ed25519KeyPair::generate().value()), peer(PeerId::from_public_key(key.public_key())), events(ex, 256) {
    swarm = swarm::Swarm::create(ex, peer, std::make_shared<transport::TcpTransport>(ex),
                                 swarm::make_noise_yamux_upgrader(key), sink_into<swarm::SwarmEvent>(events));
    identify = identify::Identify::create(swarm, key.public_key(), {}, sink_into<identify::Event>(events));
    autonat = autonat::AutoNat::create(swarm, config, sink_into<autonat::Event>(events));
  }

  Multiaddr listen(const std::string& addr) { return swarm->listen(Multiaddr::parse(addr).value()).value(); }

  // Pulls events until one of type T (an AutoNAT or swarm event) satisfies `pred`.
  template <class T>
  asio::awaitable<T> next(std::function<bool(const T&)> pred = nullptr) {
    for (;;) {
      auto e = co_await events.receive();
      if (!e) throw std::runtime_error("event queue closed");
      if constexpr (holds_alternative_type<T, autonat::Event>) {
        if (auto* a = std::get_if<autonat::Event>(&*e)) {
          if (auto* t = std::get_if<T>(a)) {
            if (!pred || pred(*t)) co_return std::move(*t);
          }
        }
      }
      if constexpr (holds_alternative_type<T, swarm::SwarmEvent>) {
        if (auto* s = std::get_if<swarm::SwarmEvent>(&*e)) {
          if (auto* t = std::get_if<T>(s)) {
            if (!pred || pred(*t)) co_return std::move(*t);
          }
        }
      }
    }
  }

  void stop() {
    autonat->stop();
    swarm->shutdown();
    events.close();
  }
};

// Runs `body` on a fresh io_context on this thread; rethrows what it throws, and throws when it
// does not finish within `guard` (a hang guard, not a speed check).
inline void run_io(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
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

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vellumark::test
