// Kademlia in client mode on the owner's protocol id (Config::protocol): we query, we never serve. No inbound
// handler is registered, so the protocol is not advertised and inbound streams are refused by
// multistream-select.
//
// The routing table is fed by add_address(), by identify (peers that list the protocol) and by
// peers that answer our queries. A bootstrap runs on request, every `periodic_bootstrap`, and
// `automatic_bootstrap_delay` after the last new routing-table entry.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/kademlia/bootstrap.hpp"
#include "libp2p/kademlia/message.hpp"
#include "libp2p/kademlia/routing_table.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::libp2p::kademlia {

struct Config {
  std::string protocol;  // the network's DHT protocol id, named by the owner
  std::size_t bucket_size = kBucketSize;
  BootstrapConfig bootstrap;  // parallelism 3, 20 results, 60 s per step
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::size_t max_message_size = kMaxMessageSize;
  // Zero turns the timer off.
  std::chrono::steady_clock::duration periodic_bootstrap = std::chrono::seconds(300);
  std::chrono::steady_clock::duration automatic_bootstrap_delay = std::chrono::milliseconds(500);
};

using QueryId = std::uint64_t;

// One step of a bootstrap query ended. The query is complete when `remaining` is 0.
struct BootstrapStep {
  QueryId query;
  PeerId target;
  std::optional<std::string> error;  // set when the step failed
  std::size_t remaining;
};

// A peer entered the routing table or its addresses changed.
struct RoutingUpdated {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool is_new_peer = false;
  std::optional<PeerId> evicted;
};

using Event = std::variant<BootstrapStep, RoutingUpdated>;

// Routing updates waiting for the owner, at most (one per peer; further peers' updates are dropped).
inline constexpr std::size_t kMaxPendingEvents = 256;

class Kademlia final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Kademlia> {
 public:
  // Registers the connection observer and the address source, and starts the periodic bootstrap.
  static std::shared_ptr<Kademlia> create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  Kademlia(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events);
  ~Kademlia() override;

  // Adds a peer's address to the routing table (and to the swarm's address book).
  UpdateResult add_address(const PeerId& peer, const Multiaddr& addr);
  // Starts a bootstrap query; refused ("no known peers") when the routing table is empty.
  Result<QueryId> bootstrap();
  // Identify told us the peer's protocols: a peer that speaks ours joins the routing table.
  void on_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                     const std::vector<Multiaddr>& listen_addrs);
  const RoutingTable& routing_table() const { return table_; }
  bool bootstrap_running() const;
  // Stops timers and queries.
  void shutdown();

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  struct Running {
    Bootstrap engine;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  UpdateResult update_table(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected);
  void drive(QueryId id);
  boost::asio::awaitable<void> send_request(QueryId id, Bootstrap::Request request);
  boost::asio::awaitable<Result<std::vector<FoundPeer>>> find_node(const PeerId& peer, const PeerId& target,
                                                                   std::optional<Multiaddr>& remote);
  boost::asio::awaitable<void> step_timer(QueryId id, std::shared_ptr<boost::asio::steady_timer> timer);
  boost::asio::awaitable<void> periodic_loop();
  boost::asio::awaitable<void> automatic_wait(std::uint64_t generation);
  void emit(Event e);
  boost::asio::awaitable<void> pump();

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  EventSink<Event> events_;
  RoutingTable table_;
  QueryId next_query_ = 1;
  std::map<QueryId, Running> running_;
  std::shared_ptr<boost::asio::steady_timer> periodic_;
  std::shared_ptr<boost::asio::steady_timer> automatic_;
  std::uint64_t automatic_generation_ = 0;
  bool stopped_ = false;
  std::deque<Event> outbox_;
  bool pumping_ = false;
};

}  // namespace vellumark::libp2p::kademlia
