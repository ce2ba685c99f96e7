// The request-response exchange on one stream, sans-I/O, in the machine shape of
// libp2p/machine/action.hpp: the outbound machine (our request, their response), the inbound
// machine (their request, our response) and the refusal of a request left unread. They decide
// deadlines, events and failure kinds; RequestResponse owns the gate, the stream slots and the
// dialing, and libp2p/machine/runner.hpp carries the actions out.
#pragma once

#include "libp2p/machine/action.hpp"
#include "libp2p/request_response/request_response.hpp"

#include <array>
#include <memory>
#include <optional>

namespace vellumark::libp2p::request_response {

namespace detail {
// What the inbound exchange and its ResponseChannel share.
struct InboundSlot {
  explicit InboundSlot(const boost::asio::any_io_executor& ex) : wake(ex) {}
  bool open = true;  // the exchange is still waiting for an answer
  bool answered = false;
  bool dropped = false;  // the channel went away unanswered
  std::optional<Bytes> response;
  Notifier wake;  // answered or dropped
};
}  // namespace detail

// Who an exchange is with and which request it is.
struct ExchangeIds {
  PeerId peer;
  swarm::ConnectionId connection;
  std::uint64_t request_id;
};

// Reads and discards until the remote's end of the stream, taking at most `limit` bytes.
class Drain {
 public:
  explicit Drain(std::size_t limit) : limit_(limit) {}
  machine::Read read() { return {scratch_}; }
  // False once more than the limit arrived.
  bool take(std::size_t n) {
    total_ += n;
    return total_ <= limit_;
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::array<std::uint8_t, 1024> scratch_{};
};

// Bytes the requester reads after a response before it drops the stream (a responder that sends
// more is reset).
inline constexpr std::size_t kResponseEndDrainBytes = 64 * 1024;

// Writes the request, half-closes, reads the response, emits Response, then waits (at most
// kResponseEndWait) for the responder's end so the drop closes the stream cleanly. A failure ends
// the machine without an event: failure() tells why, and the owner reports it (a lazily
// negotiated protocol may still turn out refused).
class OutboundExchange {
 public:
  using Event = request_response::Event;

  OutboundExchange(ExchangeIds ids, const Codec& codec, const Bytes& request, machine::Clock::time_point deadline);

  machine::Action<Event> next_action(machine::Clock::time_point now);
  machine::Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n);
  void on_written();
  void on_wake(machine::Clock::time_point) {}
  void on_error(Error e);

  // Why the exchange ended without a response (its kind decides the failure reported).
  const std::optional<Error>& failure() const { return failure_; }

 private:
  enum class Step { WriteRequest, CloseWrite, ReadResponse, EmitResponse, AwaitEnd, Done };
  void fail(Error e);

  ExchangeIds ids_;
  Step step_ = Step::WriteRequest;
  Bytes encoded_;
  DecoderPtr decoder_;
  machine::Clock::time_point deadline_;
  Drain end_{kResponseEndDrainBytes};
  bool awaiting_end_ = false;
  std::optional<Error> failure_;
};

// Reads the request, emits Request with its ResponseChannel, waits for the answer until the
// deadline, then writes it, half-closes and reads to the requester's end before emitting
// ResponseSent. Every failure ends in one InboundFailure event.
class InboundExchange {
 public:
  using Event = request_response::Event;

  InboundExchange(ExchangeIds ids, const Codec& codec, std::shared_ptr<detail::InboundSlot> slot,
                  machine::Clock::time_point deadline);

  machine::Action<Event> next_action(machine::Clock::time_point now);
  machine::Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n);
  void on_written();
  void on_wake(machine::Clock::time_point) {}
  void on_error(Error e);

 private:
  enum class Step {
    ReadRequest,
    EmitRequest,
    AwaitAnswer,
    WriteResponse,
    CloseWrite,
    AwaitEnd,
    EmitSent,
    EmitFailure,
    Done
  };
  void fail(InboundFailureKind kind, std::string text);
  void fail_io(const Error& e, std::string_view timeout_text);

  ExchangeIds ids_;
  const Codec& codec_;
  std::shared_ptr<detail::InboundSlot> slot_;
  machine::Clock::time_point deadline_;
  Step step_ = Step::ReadRequest;
  DecoderPtr decoder_;
  Bytes request_;
  Bytes encoded_;
  Drain end_{kResponseEndDrainBytes};
  std::optional<InboundFailure> failure_;
};

// A request the gate refused: the refusal goes out as the response, unread, we half-close and
// wait for the requester's end (reading at most kRefusedRequestDrainBytes). A requester that
// sends more is left kRefusedStreamLinger to read the refusal before the stream is dropped.
class InboundRefusal {
 public:
  using Event = request_response::Event;

  InboundRefusal(const Codec& codec, const Bytes& refusal, machine::Clock::time_point deadline);

  machine::Action<Event> next_action(machine::Clock::time_point now);
  machine::Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n);
  void on_written();
  void on_wake(machine::Clock::time_point) { step_ = Step::Done; }
  void on_error(Error e);

 private:
  enum class Step { Write, CloseWrite, AwaitEnd, Linger, Done };
  Step step_ = Step::Write;
  Bytes encoded_;
  machine::Clock::time_point deadline_;
  Drain end_{kRefusedRequestDrainBytes};
};

}  // namespace vellumark::libp2p::request_response
