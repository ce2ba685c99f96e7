// Circuit relay v2 client: the behaviour half made with the host. It serves the stop protocol
// (a relay bringing in a connection for us), holds and renews the reservations that listening
// through a relay asks for, and carries out the dials of the RelayTransport.
//
// Build order:
//   auto relay_transport = relay::RelayTransport::create();
//   auto swarm = swarm::Swarm::create(strand, peer, TransportSet{tcp, ..., relay_transport}, ...);
//   auto relay_client = relay::Client::create(swarm, relay_transport, relay::Config{}, sink);
//   swarm->listen("/ip4/.../tcp/.../p2p/RELAY/p2p-circuit");  // reserves at RELAY
//   swarm->dial("/ip4/.../tcp/.../p2p/RELAY/p2p-circuit/p2p/DEST");
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/relay/address.hpp"
#include "libp2p/relay/limit.hpp"
#include "libp2p/relay/message.hpp"
#include "libp2p/relay/reservation.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::libp2p::relay {

struct Config {
  // One RESERVE exchange, once the stream to the relay is open.
  std::chrono::steady_clock::duration reserve_timeout = std::chrono::seconds(10);
  // One CONNECT exchange; the relay reaches the destination before it answers.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // Reading a relay's stop CONNECT and answering it.
  std::chrono::steady_clock::duration stop_timeout = std::chrono::seconds(10);
  // Connections a relay brought in that the host has not taken yet, per relay; more are refused.
  std::size_t max_pending_circuits = 16;
  ScheduleConfig schedule;
};

// The relay granted (or renewed) our reservation.
struct ReservationAccepted {
  PeerId relay_peer;
  bool renewed = false;             // it renewed an earlier reservation that was still valid
  std::vector<Multiaddr> relay_addrs;  // the relay's public addresses, as it listed them
  std::uint64_t expire = 0;         // Unix seconds
  CircuitLimit limit;               // what each relayed connection to us may use
};

// A reservation attempt failed: the relay refused (status set) or the exchange failed (stream,
// timeout, decoding; status unset). Another attempt follows after a back-off.
struct ReservationFailed {
  PeerId relay_peer;
  bool renewal = false;  // a reservation granted earlier was still valid
  std::optional<Status> status;
  std::string error;
};

// The relay connected us to `destination`; the host now upgrades the circuit.
struct OutboundCircuitEstablished {
  PeerId relay_peer;
  PeerId destination;
  CircuitLimit limit;
};

// A relay brought in a connection from `source`; the host now upgrades the circuit.
struct InboundCircuitEstablished {
  PeerId source;
  PeerId relay_peer;
  CircuitLimit limit;
};

using Event = std::variant<ReservationAccepted, ReservationFailed, OutboundCircuitEstablished, InboundCircuitEstablished>;

// What we hold at one relay (for status and tests).
struct ReservationInfo {
  PeerId relay_peer;
  Multiaddr listen_addr;  // "<relay addr>/p2p/<relay>/p2p-circuit"
  bool active = false;
  std::uint64_t expire = 0;
  std::vector<Multiaddr> relay_addrs;
  CircuitLimit limit;
};

class Client final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Client> {
 public:
  // Serves the stop protocol on `swarm`, observes its connections, and attaches to `transport`
  // (the RelayTransport the swarm was built with).
  static std::shared_ptr<Client> create(std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<RelayTransport> transport,
                                        Config config, EventSink<Event> events);
  Client(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  ~Client() override;

  std::vector<ReservationInfo> reservations() const;

  // Gives up every reservation and stops serving the stop protocol; later dials and listens
  // through relays are refused.
  void shutdown();

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

  struct Listening;

 private:
  friend class RelayTransport;
  friend class CircuitListener;

  Result<transport::ListenerPtr> listen_circuit(CircuitAddress where);
  boost::asio::awaitable<Result<transport::Connection>> dial_circuit(CircuitAddress where);

  boost::asio::awaitable<void> handle_stop(swarm::NegotiatedStream s);
  boost::asio::awaitable<void> run_reservations(std::shared_ptr<Listening> l);
  boost::asio::awaitable<Result<void>> reserve_once(std::shared_ptr<Listening> l);
  // A connection to the relay that is not itself relayed, dialing `where` first when needed.
  boost::asio::awaitable<Result<swarm::ConnectionInfo>> relay_connection(const CircuitAddress& where);
  void forget(const std::shared_ptr<Listening>& l);

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  EventSink<Event> events_;
  bool shut_down_ = false;
  std::map<PeerId, std::shared_ptr<Listening>> listening_;  // by relay
};

}  // namespace vellumark::libp2p::relay
