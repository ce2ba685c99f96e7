// Test support for host tests: a loopback TCP transport, a plaintext key exchange standing in
// for Noise where a test is about the host's logic, and a node bundling a swarm with identify,
// ping and request-response around one event queue, as the worker does.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/identify/identify.hpp"
#include "libp2p/ping/ping.hpp"
#include "libp2p/request_response/request_response.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/core/stream_io.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/transport.hpp"

#include "../support/run_test.hpp"
#include "../support/socket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace vellumark::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vellumark::libp2p;
using swarm::Role;
using swarm::SecuredStream;
using swarm::SecureFn;
using swarm::StandardUpgrader;
using swarm::UpgraderPtr;

// Builds nodes that talk to each other over loopback sockets within one process. A TestNode
// generates a key, picks an upgrader and creates a swarm over the transport; the protocols attach
// to that swarm, and each sends its events through a sink into the node's queue. A test calls
// listen(), gives the address to another node, and takes events with next() or its wrappers.
// stop() shuts the swarm down and then closes the queue.
inline Multiaddr tcp_addr(const tcp::endpoint& ep) {
  return Multiaddr::parse("/ip4/" + ep.address().to_string() + "/tcp/" + std::to_string(ep.port())).value();
}

// /ip4/A/tcp/P only; enough for loopback tests of the host.
class LoopbackTcpTransport final : public transport::Transport {
 public:
  explicit LoopbackTcpTransport(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  static std::optional<tcp::endpoint> endpoint(const Multiaddr& a) {
    auto m = a.without_peer_id();
    if (m.size() != 2 || m.components()[0].code() != multiaddr::Code::Ip4 ||
        m.components()[1].code() != multiaddr::Code::Tcp)
      return std::nullopt;
    return tcp::endpoint(asio::ip::make_address(m.components()[0].value_text()), *m.components()[1].port_value());
  }
  bool can_dial(const Multiaddr& a) const override { return endpoint(a).has_value(); }
  bool can_listen(const Multiaddr& a) const override { return endpoint(a).has_value(); }
  // The address is taken by value because the coroutine uses it again after suspending in the
  // connect, when a caller's temporary may be gone.
  asio::awaitable<Result<transport::Connection>> dial(Multiaddr addr) override {
    auto ep = endpoint(addr);
    if (!ep) co_return make_error("bad address");
    tcp::socket s(ex_);
    auto [ec] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    s.set_option(tcp::no_delay(true));
    // Read before the socket is moved into the stream; afterwards s no longer has an endpoint to
    // ask.
    Multiaddr local = tcp_addr(s.local_endpoint());
    co_return transport::Connection{std::make_unique<TcpByteStream>(std::move(s)), local, addr.without_peer_id()};
  }
  Result<transport::ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  asio::any_io_executor ex_;
};

class LoopbackListener final : public transport::Listener {
 public:
  // The address comes from the bound acceptor, not from ep, so a request for port 0 reports the
  // port the system chose. acceptor_ must stay declared before addr_, which is initialised from
  // it.
  LoopbackListener(asio::any_io_executor ex, tcp::endpoint ep) : acceptor_(ex, ep), addr_(tcp_addr(acceptor_.local_endpoint())) {}
  const Multiaddr& local_addr() const override { return addr_; }
  asio::awaitable<Result<transport::Connection>> accept() override {
    auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    s.set_option(tcp::no_delay(true));
    Multiaddr remote = tcp_addr(s.remote_endpoint());
    co_return transport::Connection{std::make_unique<TcpByteStream>(std::move(s)), addr_, remote};
  }
  void close() override {
    boost::system::error_code ec;
    // The error_code overload keeps close() from throwing; an accept still pending completes with
    // an error, which accept() returns.
    acceptor_.close(ec);
  }

 private:
  tcp::acceptor acceptor_;
  Multiaddr addr_;
};

inline Result<transport::ListenerPtr> LoopbackTcpTransport::listen(const Multiaddr& addr) {
  auto ep = endpoint(addr);
  if (!ep) return make_error("bad address");
  return transport::ListenerPtr(std::make_unique<LoopbackListener>(ex_, *ep));
}

// Each side sends its encoded public key, length-prefixed; no encryption. Tests of the host's
// logic use it under the name "/plaintext-test/1.0.0".
inline asio::awaitable<Result<SecuredStream>> plaintext_handshake(Ed25519PublicKey mine, ByteStreamPtr s,
                                                                  std::optional<PeerId> expected) {
  auto encoded = mine.encode_protobuf();
  // Both sides write first and read second, so no role is needed; the encoded key is 36 bytes,
  // small enough for the socket to take before the other side reads.
  if (auto w = co_await write_length_prefixed(*s, encoded); !w) co_return w.error();
  auto theirs = co_await read_length_prefixed(*s, 64);
  if (!theirs) co_return theirs.error();
  auto pk = Ed25519PublicKey::decode_protobuf(*theirs);
  if (!pk) co_return pk.error();
  PeerId peer = PeerId::from_public_key(*pk);
  // The id is derived from the key just received; with no expected id, any peer passes.
  if (expected && *expected != peer) co_return make_error("peer id mismatch");
  co_return SecuredStream{std::move(s), std::move(peer)};
}

// Not a coroutine lambda: callers may drop the function before awaiting what it returns.
inline SecureFn plaintext_security(const Ed25519KeyPair& key) {
  // pub is copied into plaintext_handshake's own parameter, so the coroutine needs nothing from
  // this closure after the call. Role is ignored because both sides run the same steps.
  return [pub = key.public_key()](ByteStreamPtr s, Role, std::optional<PeerId> expected) {
    return plaintext_handshake(pub, std::move(s), std::move(expected));
  };
}

inline constexpr std::string_view kJobProtocol = "/vellumark/job/1.0.0";

using NodeEvent = std::variant<swarm::SwarmEvent, identify::Event, ping::Event, request_response::Event>;

struct NodeOptions {
  swarm::SwarmConfig swarm;
  identify::Config identify{.protocol_version = "/vellumark/identify/1.0.0", .agent_version = "worker/0.1.0"};
  ping::Config ping;
  request_response::Config job{{std::string(kJobProtocol)}};
  bool with_ping = true;
  bool noise = false;                   // the real stack instead of the plaintext stand-in
  yamux::SessionOptions yamux;          // with noise
  transport::TransportPtr transport;    // null: loopback TCP
};

// A host with the worker's protocols, all events in one queue.
struct TestNode {
  Ed25519KeyPair key;
  PeerId peer;
  // Holds 64 events for all the sinks, and a full queue makes senders wait, so a test that stops
  // reading can stall the node. Declared before the swarm and protocols, so it is destroyed after
  // them.
  EventQueue<NodeEvent> events;
  std::shared_ptr<swarm::Swarm> swarm;
  std::shared_ptr<identify::Identify> identify;
  std::shared_ptr<ping::Ping> ping;
  std::shared_ptr<request_response::RequestResponse> job;

  TestNode(asio::any_io_executor ex, NodeOptions opts = {}, UpgraderPtr upgrader = nullptr)
      : key(Ed25519KeyPair::generate().value()),
        peer(PeerId::from_public_key(key.public_key())),
        events(ex, 64) {
    // An upgrader passed in wins over noise, and plaintext is the fallback when neither is given.
    if (!upgrader && opts.noise) upgrader = swarm::make_noise_yamux_upgrader(key, opts.yamux);
    if (!upgrader) upgrader = std::make_shared<StandardUpgrader>("/plaintext-test/1.0.0", plaintext_security(key));
    transport::TransportPtr t = opts.transport ? opts.transport : std::make_shared<LoopbackTcpTransport>(ex);
    swarm = swarm::Swarm::create(ex, peer, t, upgrader,
                                 sink_into<swarm::SwarmEvent>(events), opts.swarm);
    identify = identify::Identify::create(swarm, key.public_key(), opts.identify, sink_into<identify::Event>(events));
    // ping stays null when switched off, so a test must not use it or wait for ping_event().
    if (opts.with_ping) ping = ping::Ping::create(swarm, opts.ping, sink_into<ping::Event>(events));
    job = request_response::RequestResponse::create(swarm, opts.job, request_response::make_frame_codec(),
                                                    sink_into<request_response::Event>(events));
  }

  // Port 0 lets the system pick a free port, so nodes do not collide; the returned address carries
  // the real one.
  Multiaddr listen() { return swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value(); }
  Multiaddr p2p_addr(const Multiaddr& a) const {
    return Multiaddr::parse(a.to_string() + "/p2p/" + peer.to_string()).value();
  }

  // Pulls events until one of type T (nested in the node's variant) satisfies `pred`.
  template <class Outer, class T>
  asio::awaitable<T> next(std::function<bool(const T&)> pred = nullptr) {
    for (;;) {
      // Events that do not match are taken off the queue and lost, so a test must wait for events
      // in the order they arrive. Once the queue is closed and empty, this throws instead of
      // waiting for good.
      auto e = co_await events.receive();
      if (!e) throw std::runtime_error("event queue closed");
      if (auto* outer = std::get_if<Outer>(&*e)) {
        // When the wanted type is the outer alternative itself, as for ping_event(), there is no
        // inner variant to open, and the std::get_if branch would not compile.
        if constexpr (std::is_same_v<Outer, T>) {
          if (!pred || pred(*outer)) co_return std::move(*outer);
        } else if (auto* t = std::get_if<T>(outer)) {
          if (!pred || pred(*t)) co_return std::move(*t);
        }
      }
    }
  }
  template <class T>
  asio::awaitable<T> swarm_event(std::function<bool(const T&)> pred = nullptr) {
    return next<swarm::SwarmEvent, T>(std::move(pred));
  }
  template <class T>
  asio::awaitable<T> identify_event(std::function<bool(const T&)> pred = nullptr) {
    return next<identify::Event, T>(std::move(pred));
  }
  template <class T>
  asio::awaitable<T> job_event(std::function<bool(const T&)> pred = nullptr) {
    return next<request_response::Event, T>(std::move(pred));
  }
  asio::awaitable<ping::Event> ping_event() { return next<ping::Event, ping::Event>(); }

  void stop() {
    swarm->shutdown();
    events.close();
  }
};

}  // namespace vellumark::test
