/*
 * Assembles the worker's network host from the bottom up: resolvers and transports first, then the
 * event queue, then the swarm on top of both, and last the protocol members on that swarm. The
 * relay transport goes both to the transport set and to the behaviour, which ties the relay client
 * to the swarm that dials and listens through it. Swarm and members post into one bounded queue,
 * and the returned Host carries all three.
 */
#include "worker/p2p/host.hpp"

#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/transport/dns_resolver.hpp"
#include "libp2p/transport/dns_transport.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/transport_set.hpp"
#include "libp2p/transport/websocket_transport.hpp"
#include "worker/p2p/limits.hpp"

namespace vellumark::worker::p2p {

namespace transport = lp::transport;

namespace {
lp::yamux::SessionOptions yamux_options() {
  // Static, so the budget is made once, at the first call, and shared by every session given these
  // options, even across hosts; a budget made per call would bound each host separately instead of
  // the process.
  static const auto budget = std::make_shared<lp::yamux::WindowBudget>(kYamuxProcessWindowBudget, kYamuxProtectedWindowReserve);
  lp::yamux::SessionOptions o;
  o.config.max_connection_window = kYamuxConnectionWindow;
  o.config.max_stream_window = kYamuxStreamWindow;
  o.config.budget = budget;
  return o;
}
}  // namespace

Result<Host> build_host(boost::asio::any_io_executor strand, const Ed25519KeyPair& key) {
  auto resolver = transport::DnsResolver::create(strand);
  if (!resolver) return resolver.error();

  transport::TcpOptions tcp;
  tcp.nodelay = true;
  tcp.backlog = kTcpListenBacklog;
  auto tcp_transport = std::make_shared<transport::TcpTransport>(strand, tcp);
  auto dns_tcp = std::make_shared<transport::DnsTransport>(tcp_transport, *resolver);

  // WebSocket keeps its own TCP settings (stack defaults) and its own name resolution.
  auto ws_resolver = transport::DnsResolver::create(strand);
  // Both failure returns come before the swarm exists, so there is nothing to shut down on these
  // paths.
  if (!ws_resolver) return ws_resolver.error();
  auto ws = std::make_shared<transport::WebSocketTransport>(strand, *ws_resolver, transport::WebSocketOptions{});
  auto dns_ws = std::make_shared<transport::DnsTransport>(ws, *ws_resolver);

  // Circuits through relays; the relay client made with the behaviour does their work.
  auto relay = lp::relay::RelayTransport::create();

  auto transports =
      std::make_shared<transport::TransportSet>(std::vector<transport::TransportPtr>{dns_tcp, dns_ws, relay});

  NetworkEventQueue events(strand, kNetworkEventCapacity);
  lp::swarm::SwarmConfig config;
  config.setup_timeout = kConnectionSetupTimeout;
  config.idle_timeout = kConnectionIdleTimeout;
  config.dial_concurrency_per_peer = kDialConcurrencyPerPeer;
  config.max_negotiating_inbound_streams = kMaxNegotiatingInboundStreams;
  config.max_inbound_streams_per_peer = kMaxInboundStreamsPerPeer;
  config.max_pending_incoming = kMaxPendingIncoming;
  config.inbound_first_byte_timeout = kInboundFirstByteTimeout;
  config.inbound_handshake_grace = kInboundHandshakeGrace;
  config.max_established_incoming = kMaxEstablishedIncoming;
  config.max_established_outgoing = kMaxEstablishedOutgoing;
  config.max_established_per_peer = kMaxEstablishedPerPeer;
  config.max_pending_events = kMaxPendingSwarmEvents;
  config.address_book_peers = kMaxAddressBookPeers;
  auto swarm = lp::swarm::Swarm::create(strand, PeerId::from_public_key(key.public_key()), transports,
                                        lp::swarm::make_noise_yamux_upgrader(key, yamux_options()),
                                        lp::sink_into<lp::swarm::SwarmEvent>(events), config);
  // Has to run on the swarm's strand, so build_host must be called there too. It borrows the swarm
  // and the queue, which is why they are moved into the Host only afterwards.
  auto behaviour = build_behaviour(swarm, key, relay, events);
  return Host{std::move(swarm), std::move(behaviour), std::move(events)};
}

void Host::shutdown() {
  // Producers stop before the queue closes: first the members, which work on the swarm, then the
  // swarm itself, if there is one.
  behaviour.shutdown();
  if (swarm) swarm->shutdown();
  events.close();
}

}  // namespace vellumark::worker::p2p
