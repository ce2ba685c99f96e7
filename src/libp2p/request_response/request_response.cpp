/*
 * Runs request-response exchanges over the swarm's connections and reports their outcomes as
 * events. send_request() spawns run_outbound(), which dials, takes a stream slot, opens a stream
 * and runs an OutboundExchange. Inbound streams reach serve(), which runs an InboundExchange or,
 * when the gate refuses, an InboundRefusal. Both directions count in active_, and SlotHold gives
 * each slot back once. The answer to an inbound request travels through the InboundSlot that the
 * ResponseChannel shares with the exchange: respond(), or dropping the channel, sets its fields
 * and wakes the exchange.
 */
#include "libp2p/request_response/request_response.hpp"

#include "common/log.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/request_response/exchange.hpp"
#include "libp2p/core/spawn.hpp"

#include <optional>

namespace vellumark::libp2p::request_response {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
constexpr std::string_view kLog = "libp2p::request_response";
}

std::string_view kind_name(OutboundFailureKind k) {
  switch (k) {
    case OutboundFailureKind::DialFailure: return "dial failure";
    case OutboundFailureKind::Timeout: return "timeout";
    case OutboundFailureKind::ConnectionClosed: return "connection closed";
    case OutboundFailureKind::UnsupportedProtocols: return "unsupported protocols";
    case OutboundFailureKind::Io: return "io";
  }
  // Reached only for a value outside the enum. With no default case above, a compiler can warn
  // when a new kind lacks a name.
  return "?";
}

std::string_view kind_name(InboundFailureKind k) {
  switch (k) {
    case InboundFailureKind::Timeout: return "timeout";
    case InboundFailureKind::ConnectionClosed: return "connection closed";
    case InboundFailureKind::UnsupportedProtocols: return "unsupported protocols";
    case InboundFailureKind::ResponseOmission: return "response omission";
    case InboundFailureKind::Io: return "io";
  }
  return "?";
}

OutboundFailureKind outbound_failure_kind(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Timeout: return OutboundFailureKind::Timeout;
    case ErrorKind::ConnectionClosed: return OutboundFailureKind::ConnectionClosed;
    case ErrorKind::ProtocolNotSupported: return OutboundFailureKind::UnsupportedProtocols;
    default: return OutboundFailureKind::Io;
  }
}

// UnsupportedProtocols and ResponseOmission never come from this mapping: a protocol error counts
// as Io here, unlike on the outbound side.
InboundFailureKind inbound_failure_kind(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Timeout: return InboundFailureKind::Timeout;
    case ErrorKind::ConnectionClosed: return InboundFailureKind::ConnectionClosed;
    default: return InboundFailureKind::Io;
  }
}

// ---- ResponseChannel ------------------------------------------------------------------------

void ResponseChannel::abandon() {
  // After respond() or a move slot_ is null, so destroying a used or moved-from channel signals
  // nothing.
  if (slot_ && !slot_->answered) {
    slot_->dropped = true;
    slot_->wake.notify();
  }
  slot_.reset();
}

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  // The request held so far is given up before the new one is taken, or its exchange would not
  // learn that nobody can answer it. The self-check keeps a self-move from abandoning a live
  // request.
  if (this != &other) {
    abandon();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() { abandon(); }

bool ResponseChannel::is_open() const { return slot_ && slot_->open && !slot_->answered; }

// ---- RequestResponse ------------------------------------------------------------------------

std::shared_ptr<RequestResponse> RequestResponse::create(std::shared_ptr<swarm::Swarm> swarm, Config config,
                                                         CodecPtr codec, EventSink<Event> events) {
  auto self = std::make_shared<RequestResponse>(swarm, std::move(config), std::move(codec), std::move(events));
  if (self->config_.inbound) {
    // The handlers hold a weak pointer because this object owns the swarm: a strong one would make
    // a cycle that keeps both alive. A stream that arrives after the object is gone is let go
    // without being served.
    std::weak_ptr<RequestResponse> weak = self;
    for (auto& p : self->config_.protocols) {
      swarm->set_handler(p, [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
        auto me = weak.lock();
        if (!me) co_return;
        auto op = me->serve(std::move(s));
        co_await std::move(op);
      });
    }
  }
  return self;
}

// slot_freed_ takes its executor from the member, since the parameter has been moved from by then.
// This relies on swarm_ being declared before slot_freed_.
RequestResponse::RequestResponse(std::shared_ptr<swarm::Swarm> swarm, Config config, CodecPtr codec,
                                 EventSink<Event> events)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      codec_(std::move(codec)),
      events_(std::move(events)),
      slot_freed_(swarm_->get_executor()) {}

std::size_t RequestResponse::active_streams(swarm::ConnectionId connection) const {
  auto it = active_.find(connection);
  return it == active_.end() ? 0 : it->second;
}

// The coroutine gets its own copy of the peer, as it may outlive the caller's reference.
RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
  RequestId id = next_request_++;
  spawn_detached(swarm_->get_executor(), run_outbound(id, peer, std::move(request)), "outbound request");
  return id;
}

Result<void> RequestResponse::respond(ResponseChannel channel, Bytes response) {
  // Emptying the channel first means its destructor cannot mark the request as dropped, whichever
  // way this returns.
  auto slot = std::move(channel.slot_);
  if (!slot) return make_error("the response channel was already used");
  if (slot->answered) return make_error("the request was already answered");
  if (!slot->open) return make_error("the requester is gone");
  // The flag and the bytes are set before the wake, so the exchange finds both when it looks.
  slot->answered = true;
  slot->response = std::move(response);
  slot->wake.notify();
  return Result<void>{};
}

asio::awaitable<bool> RequestResponse::acquire(swarm::ConnectionId connection, steady_clock::time_point deadline) {
  // The count is checked again after each wake, since another waiter may have taken the slot. It
  // is also checked before the deadline, so a slot that is free at the last moment is still taken.
  // Nothing suspends between the passing check and the increment, which keeps the limit exact.
  while (active_streams(connection) >= config_.max_concurrent_streams) {
    if (steady_clock::now() >= deadline) co_return false;
    co_await slot_freed_.wait_until(deadline);
  }
  ++active_[connection];
  co_return true;
}

void RequestResponse::release(swarm::ConnectionId connection) {
  auto it = active_.find(connection);
  if (it == active_.end()) return;
  // Erasing at zero keeps active_ down to the connections that have streams, so it does not grow
  // with every connection seen.
  if (--it->second == 0) active_.erase(it);
  slot_freed_.notify();
}

// One stream slot of a connection, given back once: when the exchange's outcome is known (before
// its event goes out) or when the exchange ends.
class RequestResponse::SlotHold {
 public:
  SlotHold(RequestResponse& owner, swarm::ConnectionId connection) : owner_(owner), connection_(connection) {}
  ~SlotHold() { release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  void release() {
    if (held_) owner_.release(connection_);
    held_ = false;
  }

 private:
  RequestResponse& owner_;
  swarm::ConnectionId connection_;
  bool held_ = true;
};

asio::awaitable<void> RequestResponse::run_outbound(RequestId id, PeerId peer, Bytes request) {
  // Keeps the object alive across the suspensions below. It is declared before the SlotHold and so
  // destroyed after it, which matters because the hold calls back into the owner.
  auto self = shared_from_this();
  auto fail = [&](OutboundFailureKind kind, std::string error) {
    VK_DEBUG(kLog, "outbound request failed", kv("peer_id", peer), kv("request_id", id), kv("kind", kind_name(kind)),
             kv("error", error));
    return events_(OutboundFailure{peer, id, kind, std::move(error)});
  };

  auto op1 = swarm_->connect(peer);
  auto conn = co_await std::move(op1);
  if (!conn) {
    auto op2 = fail(OutboundFailureKind::DialFailure, conn.error().chain());
    co_await std::move(op2);
    co_return;
  }
  // The clock starts after the dial, so dialing time is not charged to the request. Waiting for a
  // slot and opening the stream are: with a 30 s timeout, 10 s spent waiting leave the exchange at
  // most 20 s.
  auto deadline = steady_clock::now() + config_.request_timeout;
  if (!co_await acquire(conn->id, deadline)) {
    auto op3 = fail(OutboundFailureKind::Timeout, "no free stream slot before the timeout");
    co_await std::move(op3);
    co_return;
  }
  SlotHold slot(*this, conn->id);

  // One protocol offered: the request goes out with its proposal, a round trip sooner.
  auto op4 = swarm_->open_stream(conn->id, config_.protocols, /*keep_alive=*/true, /*lazy=*/config_.protocols.size() == 1);
  auto s = co_await std::move(op4);
  if (!s) {
    // Released before the event goes out, so a handler that sends another request at once finds
    // the slot free.
    slot.release();
    auto op5 = fail(outbound_failure_kind(s.error()), s.error().chain());
    co_await std::move(op5);
    co_return;
  }
  OutboundExchange exchange({peer, conn->id, id}, *codec_, request, deadline);
  auto emit = [&](Event ev) {
    slot.release();  // the response is in: the slot is free while we wait for the responder's end
    return events_(std::move(ev));
  };
  auto op6 = machine::run(exchange, *s->stream, emit);
  co_await std::move(op6);
  // A failed exchange emits no event, so emit has not released the slot; after a response this
  // call does nothing.
  slot.release();
  if (!exchange.failure()) co_return;
  // A lazily proposed protocol the peer refused shows only now; the refusal is then the cause.
  const auto confirmed = co_await multistream::await_confirmation(*s->stream);
  // The stream goes only after the confirmation has been read from it, and before the failure is
  // reported.
  s->stream.reset();
  const Error& cause = !confirmed && confirmed.error().kind() == ErrorKind::ProtocolNotSupported
                           ? confirmed.error()
                           : *exchange.failure();
  auto op8 = fail(outbound_failure_kind(cause), cause.chain());
  co_await std::move(op8);
}

asio::awaitable<void> RequestResponse::serve(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  const auto& conn = s.connection;
  InboundRequestId id = next_inbound_++;
  // Unlike acquire(), this does not wait: with a limit of 100, the 101st stream is closed at once
  // and no event is emitted. Its id is already used up, so inbound ids can have gaps.
  if (active_streams(conn.id) >= config_.max_concurrent_streams) {
    VK_DEBUG(kLog, "too many request streams on the connection; resetting one", kv("peer_id", conn.peer));
    s.stream->close();
    co_return;
  }
  ++active_[conn.id];
  SlotHold hold(*this, conn.id);
  auto deadline = steady_clock::now() + config_.request_timeout;
  auto& stream = *s.stream;
  // The gate runs after the slot is taken, so streams being refused count against the limit until
  // their refusal ends. They produce no events.
  if (gate_) {
    if (auto refusal = gate_(conn.peer)) {
      VK_DEBUG(kLog, "request refused before reading it", kv("peer_id", conn.peer));
      InboundRefusal refuse(*codec_, *refusal, deadline);
      auto no_events = [](Event) -> asio::awaitable<void> { co_return; };
      auto op = machine::run(refuse, stream, no_events);
      co_await std::move(op);
      co_return;
    }
  }
  auto slot = std::make_shared<detail::InboundSlot>(swarm_->get_executor());
  InboundExchange exchange({conn.peer, conn.id, id}, *codec_, slot, deadline);
  auto emit = [&](Event ev) {
    // Only the two final events free the slot. A Request event leaves it held, because the answer
    // still has to be awaited and written on this stream.
    if (auto* f = std::get_if<InboundFailure>(&ev)) {
      hold.release();
      VK_DEBUG(kLog, "inbound request failed", kv("peer_id", f->peer), kv("kind", kind_name(f->kind)),
               kv("error", f->error));
    } else if (std::holds_alternative<ResponseSent>(ev)) {
      hold.release();
    }
    return events_(std::move(ev));
  };
  // Passing the slot's notifier lets respond() or a dropped channel wake the machine while it
  // waits for the answer.
  auto op = machine::run(exchange, stream, emit, &slot->wake);
  co_await std::move(op);
}

}  // namespace vellumark::libp2p::request_response
