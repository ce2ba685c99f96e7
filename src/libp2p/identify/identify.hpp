// Identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0").
//
// On every new connection we ask the peer who it is, and again every `interval` while the
// connection lasts; we answer the same question for peers. Listen addresses learned this way
// are cached (least recently updated peers forgotten first) and offered to the swarm's dials.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/identify/message.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

namespace vellumark::libp2p::identify {

struct Config {
  // What we announce about ourselves; the owner names its network and its program.
  std::string protocol_version;
  std::string agent_version;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(300);
  std::size_t cache_size = 100;  // peers whose listen addresses are remembered
  // Bounds one identify exchange (opening, reading, writing).
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(30);
};

// The peer told us about itself (by answering our request or by a push).
struct Received {
  PeerId peer;
  swarm::ConnectionId connection;
  Info info;
};
// We answered a peer's request.
struct Sent {
  PeerId peer;
  swarm::ConnectionId connection;
};
// We pushed our information to a peer.
struct Pushed {
  PeerId peer;
  swarm::ConnectionId connection;
  Info info;
};
struct Error {
  PeerId peer;
  swarm::ConnectionId connection;
  std::string error;
};

using Event = std::variant<Received, Sent, Pushed, Error>;

class Identify final : public swarm::ConnectionObserver, public std::enable_shared_from_this<Identify> {
 public:
  // Registers both protocols' handlers, the connection observer and the address cache.
  static std::shared_ptr<Identify> create(std::shared_ptr<swarm::Swarm> swarm, Ed25519PublicKey local_key,
                                          Config config, EventSink<Event> events);
  Identify(std::shared_ptr<swarm::Swarm> swarm, Ed25519PublicKey local_key, Config config, EventSink<Event> events);

  // What we tell the peer on `connection`: our listen and external addresses, the protocols we
  // serve, our key, and the peer's address as we see it.
  Info local_info(const swarm::ConnectionInfo& connection) const;
  // Pushes our information on every connection to the peer.
  void push(const PeerId& peer);
  // The latest information from a connected peer.
  const Info* info(const PeerId& peer) const;
  // Cached listen addresses of a peer (also for peers no longer connected).
  std::vector<Multiaddr> cached_addresses(const PeerId& peer) const { return cache_.get(peer); }
  const Config& config() const { return config_; }

  void on_connection_established(const swarm::ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) override;

 private:
  boost::asio::awaitable<void> identify_loop(swarm::ConnectionInfo conn, std::shared_ptr<boost::asio::steady_timer> timer);
  boost::asio::awaitable<Result<Info>> request(const swarm::ConnectionInfo& conn);
  boost::asio::awaitable<void> serve(swarm::NegotiatedStream s);
  boost::asio::awaitable<void> serve_push(swarm::NegotiatedStream s);
  boost::asio::awaitable<void> do_push(swarm::ConnectionInfo conn);
  boost::asio::awaitable<void> accept_info(const swarm::ConnectionInfo& conn, Info info);

  std::shared_ptr<swarm::Swarm> swarm_;
  Ed25519PublicKey local_key_;
  std::vector<std::uint8_t> local_key_encoded_;
  Config config_;
  EventSink<Event> events_;
  swarm::AddressBook cache_;
  std::unordered_map<PeerId, Info> infos_;
  std::map<swarm::ConnectionId, std::shared_ptr<boost::asio::steady_timer>> loops_;
};

}  // namespace vellumark::libp2p::identify
