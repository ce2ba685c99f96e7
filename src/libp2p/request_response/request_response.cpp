#include "libp2p/request_response/request_response.hpp"

#include "common/log.hpp"
#include "libp2p/multistream/select.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vellumark::libp2p::request_response {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
constexpr std::string_view kLog = "libp2p::request_response";
}

namespace detail {
struct InboundSlot {
  explicit InboundSlot(const asio::any_io_executor& ex) : wake(ex) {}
  bool open = true;      // the exchange is still waiting for an answer
  bool answered = false;
  bool dropped = false;  // the channel went away unanswered
  std::optional<Bytes> response;
  Notifier wake;  // answered or dropped
};
}  // namespace detail

std::string_view kind_name(OutboundFailureKind k) {
  switch (k) {
    case OutboundFailureKind::DialFailure: return "dial failure";
    case OutboundFailureKind::Timeout: return "timeout";
    case OutboundFailureKind::ConnectionClosed: return "connection closed";
    case OutboundFailureKind::UnsupportedProtocols: return "unsupported protocols";
    case OutboundFailureKind::Io: return "io";
  }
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

// ---- ResponseChannel ------------------------------------------------------------------------

void ResponseChannel::abandon() {
  if (slot_ && !slot_->answered) {
    slot_->dropped = true;
    slot_->wake.notify();
  }
  slot_.reset();
}

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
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

RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
  RequestId id = next_request_++;
  spawn_detached(swarm_->get_executor(), run_outbound(id, peer, std::move(request)), "outbound request");
  return id;
}

Result<void> RequestResponse::respond(ResponseChannel channel, Bytes response) {
  auto slot = std::move(channel.slot_);
  if (!slot) return make_error("the response channel was already used");
  if (slot->answered) return make_error("the request was already answered");
  if (!slot->open) return make_error("the requester is gone");
  slot->answered = true;
  slot->response = std::move(response);
  slot->wake.notify();
  return Result<void>{};
}

asio::awaitable<bool> RequestResponse::acquire(swarm::ConnectionId connection, steady_clock::time_point deadline) {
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
  if (--it->second == 0) active_.erase(it);
  slot_freed_.notify();
}

asio::awaitable<void> RequestResponse::run_outbound(RequestId id, PeerId peer, Bytes request) {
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
  auto deadline = steady_clock::now() + config_.request_timeout;
  if (!co_await acquire(conn->id, deadline)) {
    auto op3 = fail(OutboundFailureKind::Timeout, "no free stream slot before the timeout");
    co_await std::move(op3);
    co_return;
  }
  auto connection_gone = [&] { return !swarm_->connection(conn->id).has_value(); };

  // One protocol offered: the request goes out with its proposal, a round trip sooner.
  auto op4 = swarm_->open_stream(conn->id, config_.protocols, /*keep_alive=*/true, /*lazy=*/config_.protocols.size() == 1);
  auto s = co_await std::move(op4);
  if (!s) {
    release(conn->id);
    auto kind = s.error().kind() == ErrorKind::ProtocolNotSupported ? OutboundFailureKind::UnsupportedProtocols
                : connection_gone()                                     ? OutboundFailureKind::ConnectionClosed
                                                                        : OutboundFailureKind::Io;
    auto op5 = fail(kind, s.error().chain());
    co_await std::move(op5);
    co_return;
  }
  Result<Bytes> response = make_error("no response");
  bool expired = false;
  {
    auto& stream = *s->stream;
    auto left = deadline - steady_clock::now();
    Deadline d(swarm_->get_executor(), stream, left > steady_clock::duration::zero() ? left : steady_clock::duration(1));
    auto w = co_await codec_->write_request(stream, request);
    if (!w) {
      response = w.error();
    } else {
      // Half-close: the responder sees the end of our request, not an abort.
      co_await stream.close_write();
      response = co_await codec_->read_response(stream);
    }
    expired = d.expired();
  }
  release(conn->id);
  if (response) {
    {
      Event ev{Response{peer, conn->id, id, std::move(*response)}};
      auto op6 = events_(std::move(ev));
      co_await std::move(op6);
    }
    // The responder closes its side right after its response. Dropping the stream before that
    // end arrives would reset it under the responder, which then counts a delivered response
    // as failed; a responder that does not close in time is reset as before.
    Deadline end_wait(swarm_->get_executor(), *s->stream, kResponseEndWait);
    co_await read_until_eof(*s->stream);
    co_return;
  }
  // A lazily proposed protocol the peer refused shows only now.
  const auto confirmed = co_await multistream::await_confirmation(*s->stream);
  s->stream.reset();
  if (!confirmed && confirmed.error().kind() == ErrorKind::ProtocolNotSupported) {
    auto op9 = fail(OutboundFailureKind::UnsupportedProtocols, confirmed.error().chain());
    co_await std::move(op9);
  } else if (expired) {
    auto op7 = fail(OutboundFailureKind::Timeout, "request timed out");
    co_await std::move(op7);
  } else {
    auto op8 = fail(connection_gone() ? OutboundFailureKind::ConnectionClosed : OutboundFailureKind::Io,
                  response.error().chain());
    co_await std::move(op8);
  }
}

asio::awaitable<void> RequestResponse::refuse_unread(ByteStream& stream, const PeerId& peer, const Bytes& refusal) {
  auto self = shared_from_this();
  VK_DEBUG(kLog, "request refused before reading it", kv("peer_id", peer));
  Deadline d(swarm_->get_executor(), stream, config_.request_timeout);
  auto w = co_await codec_->write_response(stream, refusal);
  if (!w) co_return;
  if (auto ec = co_await stream.close_write(); ec) co_return;
  // A requester that sent a small request and closed its side sees a clean end; one that
  // keeps sending is reset, unread, a moment later.
  if (auto r = co_await read_until_eof(stream, kRefusedRequestDrainBytes); r) co_return;
  asio::steady_timer linger(swarm_->get_executor(), kRefusedStreamLinger);
  co_await linger.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> RequestResponse::serve(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  const auto& conn = s.connection;
  InboundRequestId id = next_inbound_++;
  if (active_streams(conn.id) >= config_.max_concurrent_streams) {
    VK_DEBUG(kLog, "too many request streams on the connection; resetting one", kv("peer_id", conn.peer));
    s.stream->close();
    co_return;
  }
  ++active_[conn.id];
  auto deadline = steady_clock::now() + config_.request_timeout;
  auto& stream = *s.stream;
  if (gate_) {
    if (auto refusal = gate_(conn.peer)) {
      auto op = refuse_unread(stream, conn.peer, *refusal);
      co_await std::move(op);
      release(conn.id);
      co_return;
    }
  }
  auto connection_gone = [&] { return !swarm_->connection(conn.id).has_value(); };
  auto fail = [&](InboundFailureKind kind, std::string error) {
    VK_DEBUG(kLog, "inbound request failed", kv("peer_id", conn.peer), kv("kind", kind_name(kind)), kv("error", error));
    return events_(InboundFailure{conn.peer, conn.id, id, kind, std::move(error)});
  };

  Result<Bytes> request = make_error("no request");
  bool expired = false;
  {
    Deadline d(swarm_->get_executor(), stream, config_.request_timeout);
    request = co_await codec_->read_request(stream);
    expired = d.expired();
  }
  if (!request) {
    release(conn.id);
    if (expired) {
      auto op9 = fail(InboundFailureKind::Timeout, "timed out reading the request");
      co_await std::move(op9);
    } else {
      auto op10 = fail(connection_gone() ? InboundFailureKind::ConnectionClosed : InboundFailureKind::Io,
                    request.error().chain());
      co_await std::move(op10);
    }
    co_return;
  }

  auto slot = std::make_shared<detail::InboundSlot>(swarm_->get_executor());
  {
    Event ev{Request{conn.peer, conn.id, id, std::move(*request), ResponseChannel(slot)}};
    auto op11 = events_(std::move(ev));
    co_await std::move(op11);
  }
  while (!slot->answered && !slot->dropped && steady_clock::now() < deadline) {
    co_await slot->wake.wait_until(deadline);
  }
  slot->open = false;
  if (!slot->answered) {
    release(conn.id);
    stream.close();  // reset: the requester learns at once that no answer comes
    if (slot->dropped) {
      auto op12 = fail(InboundFailureKind::ResponseOmission, "the request was dropped without a response");
      co_await std::move(op12);
    } else {
      auto op13 = fail(InboundFailureKind::Timeout, "no response before the timeout");
      co_await std::move(op13);
    }
    co_return;
  }

  Result<void> w = make_error("not written");
  {
    auto left = deadline - steady_clock::now();
    Deadline d(swarm_->get_executor(), stream, left > steady_clock::duration::zero() ? left : steady_clock::duration(1));
    w = co_await codec_->write_response(stream, *slot->response);
    if (w) {
      if (auto ec = co_await stream.close_write(); ec) w = make_error(io_error_text(ec));
    }
    // The requester half-closed after its request; reading to its end lets the stream close cleanly.
    if (w) co_await read_until_eof(stream);
    expired = d.expired();
  }
  release(conn.id);
  if (!w) {
    if (expired) {
      auto op14 = fail(InboundFailureKind::Timeout, "timed out writing the response");
      co_await std::move(op14);
    } else {
      auto op15 = fail(connection_gone() ? InboundFailureKind::ConnectionClosed : InboundFailureKind::Io,
                    w.error().chain());
      co_await std::move(op15);
    }
    co_return;
  }
  {
    Event ev{ResponseSent{conn.peer, conn.id, id}};
    auto op16 = events_(std::move(ev));
    co_await std::move(op16);
  }
}

}  // namespace vellumark::libp2p::request_response
