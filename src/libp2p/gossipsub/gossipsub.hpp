// Gossipsub on the host: the router driven by streams and a heartbeat timer.
//
// One long-lived outbound stream per connected peer carries our RPCs ("/meshsub/1.1.0"
// preferred, "/meshsub/1.0.0" accepted); the peer's own outbound stream arrives through the
// inbound handler and feeds the router. Everything runs on the swarm's strand: call publish()
// and the other methods only from there.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/gossipsub/config.hpp"
#include "libp2p/gossipsub/router.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>

namespace vellumark::libp2p::gossipsub {

class Gossipsub final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Gossipsub> {
 public:
  // Registers both protocol ids, observes connections and starts the heartbeat; the owner
  // subscribes to its topics. Messages are signed with `key` (the node key) and carry sequence
  // numbers from the Unix time in nanoseconds at this call on.
  static std::shared_ptr<Gossipsub> create(std::shared_ptr<swarm::Swarm> swarm, const Ed25519KeyPair& key,
                                           Config config, EventSink<Event> events);
  Gossipsub(std::shared_ptr<swarm::Swarm> swarm, Router router, EventSink<Event> events);

  // Signs and sends `data` on `topic`; the message id, or InsufficientPeers when no connected
  // peer is subscribed to the topic (MessageTooLarge for data over the frame limit).
  PublishResult publish(const std::string& topic, Bytes data);
  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic);

  const Router& router() const { return router_; }

  // Stops the heartbeat and drops every stream; the object does nothing afterwards.
  void shutdown();

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  struct Link {
    std::uint64_t generation = 0;
    bool outbound_connection = false;
    bool writer_running = false;
    // Which writer is current: a writer whose connection closed while another stays is replaced.
    std::uint64_t writer_epoch = 0;
    swarm::ConnectionId writer_connection = 0;  // 0 while its stream is being opened
    ByteStream* inbound = nullptr;  // owned by its reader coroutine
    std::shared_ptr<Notifier> wake;  // notified when output is queued
  };

  boost::asio::awaitable<void> run_writer(PeerId peer, std::uint64_t generation, std::uint64_t epoch);
  void start_writer(const PeerId& peer, Link& l);
  boost::asio::awaitable<void> run_reader(std::shared_ptr<swarm::NegotiatedStream> held);
  boost::asio::awaitable<void> run_heartbeat();
  boost::asio::awaitable<void> deliver_events();
  // Wakes the writers of peers with queued output.
  void flush();
  Link* link(const PeerId& peer, std::uint64_t generation);
  Link* writer_link(const PeerId& peer, std::uint64_t generation, std::uint64_t epoch);

  std::shared_ptr<swarm::Swarm> swarm_;
  Router router_;
  EventSink<Event> events_;
  std::map<PeerId, Link> links_;
  std::uint64_t next_generation_ = 1;
  std::shared_ptr<boost::asio::steady_timer> heartbeat_timer_;
  bool delivering_ = false;
  bool stopped_ = false;
};

}  // namespace vellumark::libp2p::gossipsub
