/*
 * Runs the hole punch over real streams, with coroutines that feed the attempt state machines and
 * then dial. Control enters through the swarm: an accepted relayed connection leads to upgrade and
 * run_initiator, an incoming protocol stream to serve. Both paths meet in dial_and_wait, which
 * starts run_dial and waits for a direct connection from either side. The swarm's connection
 * callbacks feed that wait through waiters_ and keep relayed_open_ current, while initiating_ and
 * responding_ hold each side to one run per peer. Either path ends by scheduling the close of the
 * relayed connection, if configured, and reporting one event.
 */
#include "libp2p/dcutr/dcutr.hpp"

#include "common/log.hpp"
#include "libp2p/dcutr/attempt.hpp"
#include "libp2p/dcutr/message.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::dcutr {

namespace asio = boost::asio;
using swarm::ConnectionInfo;
using swarm::Role;

namespace {

constexpr std::string_view kLog = "libp2p::dcutr";

// as_tuple hands the timer's error back as a value, which is dropped here, so a cancelled timer
// ends the sleep early instead of throwing.
asio::awaitable<void> sleep_on(asio::any_io_executor ex, Clock::duration d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Once the deadline has expired the failure is reported as a timeout, whatever error the stream
// operation itself returned; before that, the stream's own error is kept with `what` as context.
Error stream_error(const Error& e, const Deadline& deadline, std::string_view what) {
  if (deadline.expired()) return make_error(fmt::format("{}: timed out", what));
  return e.context(std::string(what));
}

}  // namespace

std::shared_ptr<Dcutr> Dcutr::create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events) {
  auto self = std::make_shared<Dcutr>(swarm, std::move(config), std::move(events));
  // The handler stored in the swarm holds only a weak pointer: this object owns a shared pointer
  // to the swarm, so a strong one would make a cycle that keeps both alive.
  std::weak_ptr<Dcutr> weak = self;
  swarm->set_handler(std::string(kProtocol), [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    auto me = weak.lock();
    if (!me) co_return;
    auto op = me->serve(std::move(s));
    co_await std::move(op);
  });
  swarm->add_observer(self);
  return self;
}

Dcutr::Dcutr(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events)
    : swarm_(std::move(swarm)), config_(std::move(config)), events_(std::move(events)) {}

// ---- connections ------------------------------------------------------------------------------

void Dcutr::on_connection_established(const ConnectionInfo& info, std::size_t) {
  if (!is_relayed(info.remote_addr)) {
    // Wakes attempts waiting for a direct connection to this peer.
    auto [begin, end] = waiters_.equal_range(info.peer);
    for (auto it = begin; it != end; ++it) it->second->notify();
    return;
  }
  // Recorded before the role check, so the set covers relayed connections of both roles.
  // run_initiator consults it before each attempt to see whether its connection is still up.
  relayed_open_.insert(info.id);
  if (info.role != Role::Listener) return;  // the peer that accepted the relayed connection starts
  if (auto r = upgrade(info.id); !r) {
    VK_DEBUG(kLog, "no hole punch on relayed connection", kv("peer_id", info.peer), kv("reason", r.error().chain()));
  }
}

void Dcutr::on_connection_closed(const ConnectionInfo& info, std::size_t) { relayed_open_.erase(info.id); }

std::optional<ConnectionInfo> Dcutr::direct_connection(const PeerId& peer) const {
  for (auto& c : swarm_->connections(peer)) {
    if (!is_relayed(c.remote_addr)) return c;
  }
  return std::nullopt;
}

std::vector<Multiaddr> Dcutr::local_addresses() const {
  std::vector<Multiaddr> addrs;
  if (config_.local_addresses) {
    addrs = config_.local_addresses();
  } else {
    addrs = swarm_->external_addresses();
    if (addrs.empty()) addrs = swarm_->listen_addresses();
  }
  // The filter also applies to our own addresses: relayed ones, and loopback ones unless allowed,
  // are not offered, and a trailing /p2p with our own id is stripped. The result may be empty.
  return direct_candidates(addrs, swarm_->local_peer_id(), config_.addresses);
}

// Logs first, because the event is then moved into the sink. The caller resumes after the sink has
// taken it.
asio::awaitable<void> Dcutr::report(Event e) {
  std::visit(
      [](const auto& ev) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ev)>, Succeeded>) {
          VK_DEBUG(kLog, "hole punch succeeded", kv("peer_id", ev.peer), kv("addr", ev.address),
                   kv("attempts", ev.attempts), kv("initiator", ev.initiator));
        } else {
          VK_DEBUG(kLog, "hole punch failed", kv("peer_id", ev.peer), kv("attempts", ev.attempts),
                   kv("initiator", ev.initiator), kv("error", ev.error));
        }
      },
      e);
  auto op = events_(std::move(e));
  co_await std::move(op);
}

// ---- the initiator ------------------------------------------------------------------------------

Result<void> Dcutr::upgrade(swarm::ConnectionId relayed_connection) {
  auto info = swarm_->connection(relayed_connection);
  if (!info) return make_error("no such connection");
  if (!is_relayed(info->remote_addr)) return make_error("the connection is not relayed");
  if (initiating_.contains(info->peer)) return make_error("an upgrade with the peer is under way");
  if (direct_connection(info->peer)) return make_error("already connected directly");
  // Marked before the coroutine is spawned, so a second upgrade for the same peer is refused from
  // here until run_initiator erases the entry.
  initiating_.insert(info->peer);
  // A manual upgrade may name a connection that was open before this object began observing.
  // Without this insert, run_initiator would take it for closed and give up on its first round.
  relayed_open_.insert(info->id);
  spawn_detached(swarm_->get_executor(), run_initiator(*info), "dcutr initiator");
  return Result<void>{};
}

asio::awaitable<void> Dcutr::run_initiator(ConnectionInfo relayed) {
  auto self = shared_from_this();
  Attempts attempts(config_.max_attempts);
  std::optional<ConnectionInfo> direct;
  for (;;) {
    attempts.begin();
    // A direct connection may have come up between attempts, so this is checked before a new
    // exchange. If attempt 1 failed and one arrived since, the success is reported with 2
    // attempts, as begin has already counted this round.
    if (auto d = direct_connection(relayed.peer)) {
      direct = *d;
      break;
    }
    if (!relayed_open_.contains(relayed.id)) {
      attempts.failed("the relayed connection closed", false);
      break;
    }
    // Starts out true on each round; initiator_attempt clears it through the reference when
    // another try would be pointless.
    bool retryable = true;
    auto op = initiator_attempt(relayed, retryable);
    auto r = co_await std::move(op);
    if (r) {
      direct = *r;
      break;
    }
    VK_DEBUG(kLog, "hole punch attempt failed", kv("peer_id", relayed.peer), kv("attempt", attempts.started()),
             kv("error", r.error().chain()));
    if (!attempts.failed(r.error().chain(), retryable)) break;
  }
  // Erased before the event is reported, so a receiver that reacts to the event can start a new
  // upgrade with the same peer.
  initiating_.erase(relayed.peer);
  if (direct) {
    if (config_.close_relayed_after) {
      spawn_detached(swarm_->get_executor(), close_relayed_later(relayed.id, direct->id), "dcutr close relayed");
    }
    auto op = report(Succeeded{relayed.peer, relayed.id, direct->id, direct->remote_addr, true, attempts.started()});
    co_await std::move(op);
  } else {
    auto op = report(Failed{relayed.peer, relayed.id, true, attempts.started(), attempts.error_text()});
    co_await std::move(op);
  }
}

asio::awaitable<Result<ConnectionInfo>> Dcutr::initiator_attempt(const ConnectionInfo& relayed, bool& retryable) {
  auto op1 = swarm_->open_stream(relayed.id, protocol_list(kProtocol));
  auto s = co_await std::move(op1);
  if (!s) {
    // A peer without the protocol will not grow it on the next attempt.
    if (s.error().kind() == ErrorKind::ProtocolNotSupported) retryable = false;
    co_return s.error().context("open DCUtR stream");
  }
  ByteStream& stream = *s->stream;
  // Half the exchange timeout caps the wait before our dial: with the default of 10 s, at most 5
  // s, however slowly the peer answered.
  InitiatorAttempt attempt(relayed.peer, local_addresses(), config_.addresses, config_.exchange_timeout / 2);
  std::optional<InitiatorAttempt::Sync> sync;
  {
    // The block limits the deadline to the message exchange. The stream work is done when it ends,
    // so the sleep and the dial that follow do not count against exchange_timeout.
    Deadline deadline(swarm_->get_executor(), stream, config_.exchange_timeout);
    auto connect = attempt.start(Clock::now());
    auto op2 = write_length_prefixed(stream, connect);
    if (auto w = co_await std::move(op2); !w) co_return stream_error(w.error(), deadline, "send CONNECT");
    auto op3 = read_length_prefixed(stream, kMaxMessageSize);
    auto reply = co_await std::move(op3);
    if (!reply) co_return stream_error(reply.error(), deadline, "read CONNECT");
    auto step = attempt.on_message(*reply, Clock::now());
    // A peer that offered nothing yet may know its addresses by the next attempt.
    if (!step) co_return step.error();
    sync = std::move(*step);
    auto op4 = write_length_prefixed(stream, sync->message);
    if (auto w = co_await std::move(op4); !w) co_return stream_error(w.error(), deadline, "send SYNC");
    auto op5 = stream.close_write();
    co_await std::move(op5);
  }
  VK_DEBUG(kLog, "hole punch synchronised", kv("peer_id", relayed.peer),
           kv("rtt_ms", std::chrono::duration_cast<std::chrono::milliseconds>(sync->rtt).count()));
  co_await sleep_on(swarm_->get_executor(), sync->dial_delay);
  // We take the Listener role although we dial, and responder_exchange passes Dialer, so the two
  // ends of a simultaneous open agree on who leads the upgrade.
  auto op6 = dial_and_wait(relayed.peer, std::move(sync->peer_addrs), Role::Listener);
  co_return co_await std::move(op6);
}

asio::awaitable<void> Dcutr::close_relayed_later(swarm::ConnectionId relayed, swarm::ConnectionId direct) {
  auto self = shared_from_this();
  co_await sleep_on(swarm_->get_executor(), *config_.close_relayed_after);
  // Both are looked up again after the sleep: if the direct connection was lost during the grace
  // period, the relayed one stays as the remaining path to the peer.
  if (swarm_->connection(direct) && swarm_->connection(relayed)) swarm_->close_connection(relayed);
}

// ---- the responder ------------------------------------------------------------------------------

asio::awaitable<void> Dcutr::serve(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  const ConnectionInfo relayed = s.connection;
  // Hole punching only makes sense on a relayed connection; one exchange per peer at a time.
  if (!is_relayed(relayed.remote_addr) || responding_.contains(relayed.peer) ||
      responding_.size() >= config_.max_inbound_exchanges) {
    VK_DEBUG(kLog, "DCUtR stream refused", kv("peer_id", relayed.peer), kv("addr", relayed.remote_addr));
    s.stream->close();
    co_return;
  }
  // The entry stays until responder_exchange returns, which includes its dial and the wait after
  // it. A further stream from this peer is refused for that whole time, and the slot counts
  // towards max_inbound_exchanges.
  responding_.insert(relayed.peer);
  auto op1 = responder_exchange(s);
  auto r = co_await std::move(op1);
  responding_.erase(relayed.peer);
  if (r) {
    if (config_.close_relayed_after) {
      spawn_detached(swarm_->get_executor(), close_relayed_later(relayed.id, r->id), "dcutr close relayed");
    }
    // The count is fixed at 1 because each served stream is one attempt; a retry by the initiator
    // arrives as a new stream and gets its own event.
    auto op2 = report(Succeeded{relayed.peer, relayed.id, r->id, r->remote_addr, false, 1});
    co_await std::move(op2);
  } else {
    auto op2 = report(Failed{relayed.peer, relayed.id, false, 1, r.error().chain()});
    co_await std::move(op2);
  }
}

asio::awaitable<Result<ConnectionInfo>> Dcutr::responder_exchange(swarm::NegotiatedStream& s) {
  ByteStream& stream = *s.stream;
  ResponderAttempt attempt(s.connection.peer, config_.addresses);
  std::vector<Multiaddr> addrs;
  {
    Deadline deadline(swarm_->get_executor(), stream, config_.exchange_timeout);
    auto op1 = read_length_prefixed(stream, kMaxMessageSize);
    auto connect = co_await std::move(op1);
    if (!connect) co_return stream_error(connect.error(), deadline, "read CONNECT");
    auto reply = attempt.on_connect(*connect, local_addresses());
    if (!reply) co_return reply.error();
    auto op2 = write_length_prefixed(stream, *reply);
    if (auto w = co_await std::move(op2); !w) co_return stream_error(w.error(), deadline, "send CONNECT");
    auto op3 = read_length_prefixed(stream, kMaxMessageSize);
    auto sync = co_await std::move(op3);
    if (!sync) co_return stream_error(sync.error(), deadline, "read SYNC");
    auto dial = attempt.on_sync(*sync);
    if (!dial) co_return dial.error();
    addrs = std::move(*dial);
  }
  s.stream->close();
  auto op4 = dial_and_wait(s.connection.peer, std::move(addrs), Role::Dialer);
  co_return co_await std::move(op4);
}

// ---- the simultaneous dial ------------------------------------------------------------------------

asio::awaitable<void> Dcutr::run_dial(std::shared_ptr<DialState> state, PeerId peer, std::vector<Multiaddr> addrs,
                                      Role upgrade_role) {
  auto self = shared_from_this();
  auto op = swarm_->dial_with_role(std::move(peer), std::move(addrs), upgrade_role);
  // The result is stored before the notification, so the woken waiter finds it. If dial_and_wait
  // has already returned with the peer's connection, the shared state is still alive to take the
  // late result.
  state->result = co_await std::move(op);
  state->wake->notify();
}

asio::awaitable<Result<ConnectionInfo>> Dcutr::dial_and_wait(PeerId peer, std::vector<Multiaddr> addrs,
                                                             Role upgrade_role) {
  auto self = shared_from_this();
  auto state = std::make_shared<DialState>();
  state->wake = std::make_shared<Notifier>(swarm_->get_executor());
  // Registered before the dial starts, so a direct connection made from here on wakes this wait. A
  // multimap is needed because an initiator and a responder may wait for the same peer at once.
  auto waiter = waiters_.emplace(peer, state->wake);
  spawn_detached(swarm_->get_executor(), run_dial(state, peer, std::move(addrs), upgrade_role), "dcutr dial");
  // Our dial's connection, or any direct one the peer's dial made meanwhile.
  Result<ConnectionInfo> out = make_error("no direct connection");
  auto wait_until = Clock::time_point::max();
  for (;;) {
    if (state->result && state->result->has_value()) {
      out = **state->result;
      break;
    }
    if (auto d = direct_connection(peer)) {
      out = *d;
      break;
    }
    // The time limit stays at max, meaning none, while our own dial runs, and is set once when
    // that dial has failed. If it fails after 2 s and direct_wait is 5 s, the attempt gives up at
    // about 7 s unless the peer's dial gets through.
    if (state->result && wait_until == Clock::time_point::max()) wait_until = Clock::now() + config_.direct_wait;
    if (Clock::now() >= wait_until) {
      // Reading the error is valid here: wait_until leaves max only when a result is present, and
      // a successful result has already left the loop above.
      out = state->result->error().context("direct dial");
      break;
    }
    // A wake-up does not say what happened, so the loop checks the dial result, the connections
    // and the time again.
    co_await state->wake->wait_until(wait_until);
  }
  waiters_.erase(waiter);
  co_return out;
}

}  // namespace vellumark::libp2p::dcutr
