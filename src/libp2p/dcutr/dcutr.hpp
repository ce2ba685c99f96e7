// DCUtR ("/libp2p/dcutr"): turns a relayed connection into a direct one by a coordinated
// simultaneous dial (TCP hole punching).
//
// When a relayed connection is accepted (its remote address contains /p2p-circuit and we are its
// listener), we open a DCUtR stream on it and run the exchange as the initiator; failed attempts
// are retried, `max_attempts` in all. A peer that opens a DCUtR stream on a relayed connection
// gets the responder's side. The initiator's dial runs the security and muxer upgrade as the
// listener, so a TCP simultaneous open ends with one dialer and one listener.
//
// An attempt succeeds once a direct connection to the peer is established after the SYNC,
// whichever side's dial made it. The relayed connection is then closed after a grace period.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/dcutr/addresses.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"


#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vellumark::libp2p::dcutr {

struct Config {
  std::size_t max_attempts = 3;
  // Bounds each exchange on the DCUtR stream (opening it, CONNECT, SYNC).
  std::chrono::steady_clock::duration exchange_timeout = std::chrono::seconds(10);
  // After the SYNC: how long an attempt waits for a direct connection when its own dial failed
  // (the peer's dial may still arrive).
  std::chrono::steady_clock::duration direct_wait = std::chrono::seconds(5);
  // The relayed connection is closed this long after the direct one is established; nullopt
  // keeps it.
  std::optional<std::chrono::steady_clock::duration> close_relayed_after = std::chrono::seconds(10);
  // Responder exchanges running at once, over all peers (one per peer at most).
  std::size_t max_inbound_exchanges = 16;
  AddressPolicy addresses;
  // Our addresses to offer. Null: the swarm's external addresses, or its listen addresses when
  // it knows no external one.
  std::function<std::vector<Multiaddr>()> local_addresses;
};

// A relayed connection was upgraded: `direct_connection` is the new direct connection.
struct Succeeded {
  PeerId peer;
  swarm::ConnectionId relayed_connection = 0;
  swarm::ConnectionId direct_connection = 0;
  Multiaddr address;     // the direct connection's remote address
  bool initiator = false;  // we opened the DCUtR stream
  std::size_t attempts = 0;
};

// The initiator reports once after its last attempt; the responder once per exchange it served.
struct Failed {
  PeerId peer;
  swarm::ConnectionId relayed_connection = 0;
  bool initiator = false;
  std::size_t attempts = 0;
  std::string error;
};

using Event = std::variant<Succeeded, Failed>;

class Dcutr final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Dcutr> {
 public:
  // Registers the "/libp2p/dcutr" handler and the connection observer.
  static std::shared_ptr<Dcutr> create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  Dcutr(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);

  // Starts the initiator's side on a relayed connection (done automatically for relayed
  // connections we accept). Refused when the connection is unknown or not relayed, or an
  // upgrade with the peer is already under way.
  Result<void> upgrade(swarm::ConnectionId relayed_connection);

  const Config& config() const { return config_; }

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  // One hole-punch dial; `wake` is notified when it ends or a direct connection arrives.
  struct DialState {
    std::optional<Result<swarm::ConnectionInfo>> result;
    std::shared_ptr<Notifier> wake;
  };

  boost::asio::awaitable<void> run_initiator(swarm::ConnectionInfo relayed);
  boost::asio::awaitable<Result<swarm::ConnectionInfo>> initiator_attempt(const swarm::ConnectionInfo& relayed,
                                                                          bool& retryable);
  boost::asio::awaitable<void> serve(swarm::NegotiatedStream s);
  boost::asio::awaitable<Result<swarm::ConnectionInfo>> responder_exchange(swarm::NegotiatedStream& s);
  // Dials and then waits (up to direct_wait) for a direct connection from either side.
  boost::asio::awaitable<Result<swarm::ConnectionInfo>> dial_and_wait(PeerId peer, std::vector<Multiaddr> addrs,
                                                                      swarm::Role upgrade_role);
  boost::asio::awaitable<void> run_dial(std::shared_ptr<DialState> state, PeerId peer, std::vector<Multiaddr> addrs,
                                        swarm::Role upgrade_role);
  boost::asio::awaitable<void> close_relayed_later(swarm::ConnectionId relayed, swarm::ConnectionId direct);
  std::optional<swarm::ConnectionInfo> direct_connection(const PeerId& peer) const;
  std::vector<Multiaddr> local_addresses() const;
  boost::asio::awaitable<void> report(Event e);

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  EventSink<Event> events_;
  std::set<PeerId> initiating_;  // peers with an initiator running
  std::set<PeerId> responding_;  // peers with a responder exchange running
  std::set<swarm::ConnectionId> relayed_open_;
  std::unordered_multimap<PeerId, std::shared_ptr<Notifier>> waiters_;
};

}  // namespace vellumark::libp2p::dcutr
