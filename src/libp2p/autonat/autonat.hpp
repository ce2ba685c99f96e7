// AutoNAT v1 ("/libp2p/autonat/1.0.0"), client and server, on the swarm's strand.
//
// As a client it asks a server now and then to dial us back at our public addresses; the
// answers move our NAT status between Unknown, Public(address) and Private (ClientState has the
// rules). An address a server reached becomes a confirmed external address of the swarm.
// As a server it dials a client back on a fresh connection, only at the IP the request came
// from, within rate limits (ServerState).
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/autonat/client_state.hpp"
#include "libp2p/autonat/config.hpp"
#include "libp2p/autonat/message.hpp"
#include "libp2p/autonat/nat_status.hpp"
#include "libp2p/autonat/server_state.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vellumark::libp2p::autonat {

// Our status flipped (only after enough agreeing probes; see Config::confidence_max).
struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};

// One of our probes ended. `server` is absent when none could be asked.
struct OutboundProbe {
  std::optional<PeerId> server;
  ProbeVerdict verdict = ProbeVerdict::Inconclusive;
  std::optional<Multiaddr> address;  // Reachable: where the server reached us
  std::string error;                 // otherwise: why (the server's status and text, or ours)
};

// We answered a peer's probe.
struct InboundProbe {
  PeerId peer;
  ResponseStatus status = ResponseStatus::Ok;
  std::optional<Multiaddr> address;  // Ok: where we reached the peer
  std::string error;                 // otherwise: why
};

using Event = std::variant<StatusChanged, OutboundProbe, InboundProbe>;

class AutoNat final : public swarm::ConnectionObserver, public std::enable_shared_from_this<AutoNat> {
 public:
  // Registers the protocol handler and the connection observer and schedules the first probe.
  static std::shared_ptr<AutoNat> create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  AutoNat(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  ~AutoNat() override;

  // Uses `peer` as a probe server from now on; `address` (if any) goes into the address book
  // so that the server can be dialled when not connected.
  void add_server(const PeerId& peer, std::optional<Multiaddr> address = std::nullopt);

  // Our addresses as peers we trust observe them (a NAT's public side), named in probes besides
  // our listen and external addresses: an address only one peer reported is never announced,
  // but a server may well try it. Replaces the earlier set.
  void set_probe_addresses(std::vector<Multiaddr> addresses);

  const NatStatus& status() const { return client_.status(); }
  std::size_t confidence() const { return client_.confidence(); }
  const Config& config() const { return config_; }

  // Stops probing (also on destruction); the server side keeps answering while the swarm
  // serves the protocol.
  void stop();

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  static boost::asio::awaitable<void> probe_loop(std::weak_ptr<AutoNat> weak,
                                                 std::shared_ptr<boost::asio::steady_timer> timer);
  boost::asio::awaitable<void> run_probe();
  boost::asio::awaitable<ProbeOutcome> ask(const ProbePlan& plan, std::string& error);
  boost::asio::awaitable<void> serve(swarm::NegotiatedStream s);
  boost::asio::awaitable<Result<swarm::ConnectionInfo>> dial_back(PeerId peer, std::vector<Multiaddr> addrs);

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  EventSink<Event> events_;
  ClientState client_;
  ServerState server_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::vector<Multiaddr> probe_addresses_;
  bool stopped_ = false;
};

}  // namespace vellumark::libp2p::autonat
