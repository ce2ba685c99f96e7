// Generic request-response: one request and one response per stream, with a pluggable codec.
//
// Outbound: send_request() returns an id at once; the peer is dialed from the address book when
// not connected; the outcome arrives as Response or OutboundFailure. The requester half-closes
// its side after the request.
// Inbound: a Request event carries a ResponseChannel; respond(channel, bytes) answers it.
// Dropping the channel unanswered resets the stream (InboundFailure ResponseOmission).
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/request_response/codec.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/swarm.hpp"


#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::libp2p::request_response {

// After refusing a request unread we wait for the requester's end of the stream, reading at most
// this much of what it still sends. A requester that sends more is reset after
// kRefusedStreamLinger, unread, which gives the refusal time to reach it first (a reset discards
// what the requester has not read yet).
inline constexpr std::size_t kRefusedRequestDrainBytes = 1024;
inline constexpr std::chrono::milliseconds kRefusedStreamLinger{1000};

// After reading a response we wait this long for the responder's end of the stream before
// dropping it (a drop before that end resets the stream under the responder).
inline constexpr std::chrono::milliseconds kResponseEndWait{1000};

// Decides, when a peer opens a request stream, whether its request is read at all: nullopt
// admits it; a value is sent at once as the response and the request is never read.
using InboundGate = std::function<std::optional<Bytes>(const PeerId&)>;

using RequestId = std::uint64_t;         // our requests
using InboundRequestId = std::uint64_t;  // the peers' requests

struct Config {
  std::vector<std::string> protocols;  // in order of preference
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  std::size_t max_concurrent_streams = 100;  // per connection, both directions together
  bool inbound = true;                       // serve the protocols (false: requester only)
};

enum class OutboundFailureKind { DialFailure, Timeout, ConnectionClosed, UnsupportedProtocols, Io };
enum class InboundFailureKind { Timeout, ConnectionClosed, UnsupportedProtocols, ResponseOmission, Io };

std::string_view kind_name(OutboundFailureKind k);
std::string_view kind_name(InboundFailureKind k);

// The failure an exchange reports, decided on the kind of the error that ended it.
OutboundFailureKind outbound_failure_kind(const Error& e);
InboundFailureKind inbound_failure_kind(const Error& e);

namespace detail {
struct InboundSlot;
}

// The way back to one inbound request. Move-only; dropping it unanswered resets the stream.
class ResponseChannel {
 public:
  explicit ResponseChannel(std::shared_ptr<detail::InboundSlot> slot) : slot_(std::move(slot)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();
  // False once the requester is gone (timeout, reset, connection closed).
  bool is_open() const;

 private:
  friend class RequestResponse;
  void abandon();
  std::shared_ptr<detail::InboundSlot> slot_;
};

struct Request {
  PeerId peer;
  swarm::ConnectionId connection;
  InboundRequestId request_id;
  Bytes request;
  ResponseChannel channel;
};
struct Response {
  PeerId peer;
  swarm::ConnectionId connection;
  RequestId request_id;
  Bytes response;
};
struct OutboundFailure {
  PeerId peer;
  RequestId request_id;
  OutboundFailureKind kind;
  std::string error;
};
struct InboundFailure {
  PeerId peer;
  swarm::ConnectionId connection;
  InboundRequestId request_id;
  InboundFailureKind kind;
  std::string error;
};
struct ResponseSent {
  PeerId peer;
  swarm::ConnectionId connection;
  InboundRequestId request_id;
};

using Event = std::variant<Request, Response, OutboundFailure, InboundFailure, ResponseSent>;

class RequestResponse final : public std::enable_shared_from_this<RequestResponse> {
 public:
  // Registers the inbound handlers (unless config.inbound is false).
  static std::shared_ptr<RequestResponse> create(std::shared_ptr<swarm::Swarm> swarm, Config config, CodecPtr codec,
                                                 EventSink<Event> events);
  RequestResponse(std::shared_ptr<swarm::Swarm> swarm, Config config, CodecPtr codec, EventSink<Event> events);

  // Never blocks; every outcome arrives as an event carrying the returned id.
  RequestId send_request(const PeerId& peer, Bytes request);
  // Queues the response for writing; fails when the requester is gone or the channel was used.
  Result<void> respond(ResponseChannel channel, Bytes response);

  // Replaces the gate for streams opened from now on (none: every request is read).
  void set_inbound_gate(InboundGate gate) { gate_ = std::move(gate); }

  const Config& config() const { return config_; }
  // Streams of this protocol open on a connection now (both directions).
  std::size_t active_streams(swarm::ConnectionId connection) const;

 private:
  boost::asio::awaitable<void> run_outbound(RequestId id, PeerId peer, Bytes request);
  boost::asio::awaitable<void> serve(swarm::NegotiatedStream s);
  boost::asio::awaitable<bool> acquire(swarm::ConnectionId connection, std::chrono::steady_clock::time_point deadline);
  void release(swarm::ConnectionId connection);
  class SlotHold;

  std::shared_ptr<swarm::Swarm> swarm_;
  Config config_;
  CodecPtr codec_;
  EventSink<Event> events_;
  InboundGate gate_;
  RequestId next_request_ = 1;
  InboundRequestId next_inbound_ = 1;
  std::map<swarm::ConnectionId, std::size_t> active_;
  Notifier slot_freed_;  // wakes requests waiting for a stream slot
};

}  // namespace vellumark::libp2p::request_response
