// Ping ("/ipfs/ping/1.0.0"): 32 random bytes echoed back. Every connection is pinged at once and
// then every `interval`; no answer within `timeout` is a failure. Ping streams do not keep a
// connection from idling out, and a failure does not close the connection. Inbound ping streams
// are limited per peer and closed when idle, so held streams cannot pile up.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/ping/machine.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace vellumark::libp2p::ping {

inline constexpr std::string_view kProtocol = "/ipfs/ping/1.0.0";

struct Config {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // The wait after a failed ping, when shorter than `interval`: a peer that stopped answering is
  // found out sooner, one that answers again costs a ping more.
  std::chrono::steady_clock::duration retry_after_failure = std::chrono::seconds(15);
  // Inbound ping streams one peer may hold at once (one per connection is the usual use; a
  // second covers a stream being replaced); the newest beyond it is reset.
  std::size_t max_inbound_streams_per_peer = 2;
  // An inbound ping stream with no ping for this long is closed (peers ping every 15 s or so).
  std::chrono::steady_clock::duration inbound_idle_timeout = std::chrono::seconds(60);
};

// One ping's outcome: the round-trip time, or why it failed.
struct Event {
  PeerId peer;
  swarm::ConnectionId connection;
  Result<std::chrono::nanoseconds> result;
};

class Ping final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Ping> {
 public:
  // Registers the echo handler and the connection observer.
  static std::shared_ptr<Ping> create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  Ping(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events)
      : swarm_(std::move(swarm)), config_(config), events_(std::move(events)) {}

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  boost::asio::awaitable<void> ping_loop(swarm::ConnectionInfo conn, std::shared_ptr<boost::asio::steady_timer> timer);
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping_once(swarm::ConnectionInfo conn, ByteStreamPtr& stream);
  // One ping's attempt on `stream` (opened first when empty), within the time left from `start`.
  boost::asio::awaitable<Result<std::chrono::nanoseconds>> exchange(const swarm::ConnectionInfo& conn, ByteStreamPtr& stream,
                                            std::chrono::steady_clock::time_point start);
  boost::asio::awaitable<void> echo(swarm::NegotiatedStream s);

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  EventSink<Event> events_;
  std::map<swarm::ConnectionId, std::shared_ptr<boost::asio::steady_timer>> loops_;
};

}  // namespace vellumark::libp2p::ping
