// Rendezvous client ("/rendezvous/1.0.0"): registers this node under a namespace at a
// rendezvous node, with a signed peer record of our external addresses. Client only: no
// inbound handler is registered.
#pragma once

#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "libp2p/rendezvous/message.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vellumark::libp2p::rendezvous {

inline constexpr std::string_view kNoExternalAddresses = "We don't know about any externally reachable addresses of ours";
inline constexpr std::string_view kRecordFailed = "Failed to make a new PeerRecord";
// What a server grants when the request names no ttl.
inline constexpr std::uint64_t kDefaultTtl = 7200;

struct Config {
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::size_t max_concurrent_streams = 100;
};

// The node accepted the registration for `ttl` seconds.
struct Registered {
  std::string ns;
  std::uint64_t ttl = 0;
  PeerId node;
};
// The node refused (status set, with its text in `error`) or the exchange failed (status
// unset: stream, timeout or decoding error).
struct RegisterFailed {
  std::string ns;
  PeerId node;
  std::optional<ResponseStatus> status;
  std::string error;
};
// A granted ttl ran out without a newer registration at that node under that namespace.
struct Expired {
  std::string ns;
  PeerId peer;  // the rendezvous node
};

using Event = std::variant<Registered, RegisterFailed, Expired>;

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(std::shared_ptr<swarm::Swarm> swarm, Ed25519KeyPair key, Config config,
                                        EventSink<Event> events);
  Client(std::shared_ptr<swarm::Swarm> swarm, Ed25519KeyPair key, Config config, EventSink<Event> events);
  ~Client();

  // Starts a registration; the outcome arrives as an event. Refused at once (kNoExternalAddresses,
  // kRecordFailed, or too many requests in flight) without any event.
  Result<void> register_at(std::string ns, PeerId node, std::optional<std::uint64_t> ttl);

  // Stops every expiry timer.
  void shutdown();

 private:
  boost::asio::awaitable<void> run_register(std::string ns, PeerId node, std::optional<std::uint64_t> ttl,
                                            std::vector<std::uint8_t> request);
  boost::asio::awaitable<Result<RegisterOutcome>> exchange(PeerId node, std::vector<std::uint8_t> request);
  void arm_expiry(const std::string& ns, const PeerId& node, std::uint64_t ttl);
  boost::asio::awaitable<void> expiry_wait(std::string ns, PeerId node, std::shared_ptr<boost::asio::steady_timer> timer);
  std::uint64_t next_seq();

  std::shared_ptr<swarm::Swarm> swarm_;
  Ed25519KeyPair key_;
  Config config_;
  EventSink<Event> events_;
  std::size_t in_flight_ = 0;
  std::uint64_t last_seq_ = 0;
  std::map<std::pair<std::string, PeerId>, std::shared_ptr<boost::asio::steady_timer>> expiries_;
};

}  // namespace vellumark::libp2p::rendezvous
