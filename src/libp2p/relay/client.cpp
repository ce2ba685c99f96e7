/*
 * Lets this host be reached, and reach others, through relays. listen_circuit() makes one
 * Listening per relay and starts run_reservations(), which reserves, reports and sleeps until a
 * renewal, a retry or a lost connection. Circuits brought in by the relay arrive in handle_stop(),
 * which queues them for CircuitListener::accept(). dial_circuit() goes the other way, over a hop
 * stream on a direct connection. These coroutines share the Listening objects, and other code can
 * run while they wait, so flags such as closed are tested again afterwards.
 */
#include "libp2p/relay/client.hpp"

#include "common/log.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/relay/limited_stream.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"


#include <deque>

namespace vellumark::libp2p::relay {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "libp2p::relay";

// Wall-clock seconds, to be set against the expiry time the relay sends; the steady clock could
// not be compared with it.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The exchange's error, or "timed out" when the deadline cut it short.
Error exchange_error(const Deadline& d, Error e, std::string_view what) {
  // Expiry is tested first, because the stream error it leads to would hide the real cause.
  if (d.expired()) return make_error(fmt::format("{} timed out", what));
  return std::move(e).context(std::string(what));
}

}  // namespace

// One relay we listen through: the reservation held there and the circuits it brought in.
struct Client::Listening {
  CircuitAddress where;
  Multiaddr listen_addr;
  bool closed = false;           // no more reservations or circuits
  bool listener_closed = false;  // the host closed its listener: accept() ends
  ReservationSchedule schedule;
  // Wakes the reservation task early: connection lost, listener closed.
  Notifier wake;
  // Set by on_connection_closed() and cleared at the start of each reservation round. It tells the
  // task whether its sleep ended through a lost connection or simply ran out.
  bool lost = false;
  // Wakes accept(): a circuit arrived or the listener closed.
  Notifier ready;
  // Filled by handle_stop() up to max_pending_circuits, and emptied from the front by accept().
  std::deque<transport::Connection> pending;
  // The hop stream of the current reservation, held so that the connection carrying the
  // reservation does not idle out while the reservation lasts.
  ByteStreamPtr lease;
  // The connection that made the reservation. A peer can have several, and the loss of another one
  // must not end the reservation.
  std::optional<swarm::ConnectionId> connection;
  // The status of the last refusal, when the relay refused.
  std::optional<Status> refused;
  // What reservations() reports. A granted reservation fills in the expiry, addresses and limit;
  // the active flag follows the outcome of each round and the loss of the connection.
  ReservationInfo info;

  // Members are initialised in the order they are declared: listen_addr reads where, and info
  // reads both, so where has to come first and info after the two.
  Listening(CircuitAddress w, ScheduleConfig sc, asio::any_io_executor ex)
      : where(std::move(w)),
        listen_addr(circuit_listen_address(where.relay_addr, where.relay)),
        schedule(sc),
        wake(ex),
        ready(ex),
        info{where.relay, listen_addr, false, 0, {}, {}} {}

  // Leaves listener_closed alone, so after a shutdown of the client accept() keeps waiting rather
  // than failing. The flag is set before the notifies so that a woken task sees it.
  void close() {
    if (closed) return;
    closed = true;
    lease.reset();
    pending.clear();
    wake.notify();
    ready.notify();
  }
};

// What the host's accept loop sees of one Listening.
class CircuitListener final : public transport::Listener {
 public:
  CircuitListener(std::shared_ptr<Client::Listening> l, std::weak_ptr<Client> client)
      : l_(std::move(l)), client_(std::move(client)) {}
  // Dropping the listener gives up the reservation too, as the reservation task ends once the
  // Listening is closed.
  ~CircuitListener() override { close(); }

  const Multiaddr& local_addr() const override { return l_->listen_addr; }

  asio::awaitable<Result<transport::Connection>> accept() override {
    // A reference of its own keeps the Listening alive while accept() waits, even if the listener
    // is destroyed meanwhile.
    auto l = l_;
    // A loop, because a wake may also come from a close that leaves the queue empty.
    while (l->pending.empty()) {
      // Only the host's close ends the accept loop. After the client's shutdown the listener
      // just stays empty: an accept that failed at once would have the host retry it forever.
      if (l->listener_closed) co_return make_error("relay listener closed");
      co_await l->ready.wait();
    }
    transport::Connection c = std::move(l->pending.front());
    l->pending.pop_front();
    co_return c;
  }

  void close() override {
    l_->listener_closed = true;
    // Frees the relay's place in the map, so that listen_circuit() can be called for it again. The
    // client may already be gone, hence the weak pointer.
    if (auto c = client_.lock()) c->forget(l_);
    l_->close();
    // Notified here as well, because Listening::close() returns early when a shutdown has already
    // closed it, and a waiting accept() would then not see listener_closed.
    l_->ready.notify();
  }

 private:
  std::shared_ptr<Client::Listening> l_;
  std::weak_ptr<Client> client_;
};

std::shared_ptr<Client> Client::create(std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<RelayTransport> transport,
                                       Config config, EventSink<Event> events) {
  auto self = std::make_shared<Client>(swarm, config, std::move(events));
  // The client owns the swarm, so the stop handler holds it weakly to avoid a cycle.
  std::weak_ptr<Client> weak = self;
  swarm->set_handler(std::string(kStopProtocol), [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    auto me = weak.lock();
    if (!me) co_return;
    auto op = me->handle_stop(std::move(s));
    co_await std::move(op);
  });
  swarm->add_observer(self);
  if (transport) transport->client_ = self;
  return self;
}

Client::Client(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events)
    : swarm_(std::move(swarm)), config_(config), events_(std::move(events)) {}

Client::~Client() {
  for (auto& [_, l] : listening_) l->close();
}

// A running reservation task holds a shared pointer to the client, so letting go of the client
// elsewhere does not end it. Closing the Listening objects does. Later listen and dial calls are
// refused, and a second shutdown does nothing.
void Client::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  swarm_->remove_handler(std::string(kStopProtocol));
  // The map is emptied before anything is closed, so code woken by a close finds no entries in it.
  auto all = std::move(listening_);
  listening_.clear();
  for (auto& [_, l] : all) l->close();
}

std::vector<ReservationInfo> Client::reservations() const {
  std::vector<ReservationInfo> out;
  for (const auto& [_, l] : listening_) out.push_back(l->info);
  return out;
}

void Client::forget(const std::shared_ptr<Listening>& l) {
  auto it = listening_.find(l->where.relay);
  // The pointers are compared, not just the relay. A listener that was closed and is destroyed
  // later calls this twice, and by the second time a new Listening for the same relay may hold the
  // place.
  if (it != listening_.end() && it->second == l) listening_.erase(it);
}

void Client::on_connection_established(const swarm::ConnectionInfo&, std::size_t) {}

void Client::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t) {
  auto it = listening_.find(info.peer);
  if (it == listening_.end()) return;
  auto& l = it->second;
  // Also true while no reservation is held, as an empty optional equals no id.
  if (l->connection != info.id) return;
  // The reservation lives only as long as the connection that made it.
  l->connection.reset();
  l->lease.reset();
  l->schedule.lost();
  l->info.active = false;
  // Set before the notify, so that the reservation task finds it when it wakes.
  l->lost = true;
  l->wake.notify();
}

// ---- listening: reservations ------------------------------------------------------------------

Result<transport::ListenerPtr> Client::listen_circuit(CircuitAddress where) {
  if (shut_down_) return make_error("the relay client is shut down");
  if (where.relay == swarm_->local_peer_id()) return make_error("cannot listen through ourselves as the relay");
  // The map is keyed by the relay's peer id, so one relay has at most one Listening, whatever
  // address it was given with.
  if (listening_.contains(where.relay)) {
    return make_error(fmt::format("already listening through relay {}", where.relay));
  }
  auto l = std::make_shared<Listening>(std::move(where), config_.schedule, swarm_->get_executor());
  listening_[l->where.relay] = l;
  // The reservation is made in the background. The listener is returned at once, and a failed
  // first attempt shows up as an event, not as an error here.
  spawn_detached(swarm_->get_executor(), run_reservations(l), "relay reservation");
  return transport::ListenerPtr(std::make_unique<CircuitListener>(l, weak_from_this()));
}

// Each round makes one attempt, reports it and sleeps for the delay the schedule gives. Failures
// do not end the loop; closing the Listening does. The task holds the client and the Listening
// alive until then.
asio::awaitable<void> Client::run_reservations(std::shared_ptr<Listening> l) {
  auto self = shared_from_this();
  while (!l->closed) {
    // Cleared before the attempt, not after it, so that a connection lost during the attempt or
    // the event is still seen below.
    l->lost = false;
    auto op = reserve_once(l);
    auto r = co_await std::move(op);
    if (l->closed) break;
    steady_clock::duration delay;
    if (r) {
      auto granted = l->schedule.accepted(unix_now(), l->info.expire);
      l->info.active = true;
      delay = granted.renew_after;
      VK_DEBUG(kLog, "reservation accepted", kv("relay", l->where.relay), kv("renewed", granted.renewed),
               kv("expire", l->info.expire), kv("limit", describe(l->info.limit)));
      ReservationAccepted ev{l->where.relay, granted.renewed, l->info.relay_addrs, l->info.expire, l->info.limit};
      auto op2 = events_(std::move(ev));
      co_await std::move(op2);
    } else {
      // When the schedule still counts an earlier reservation as active, the failure is reported
      // as a failed renewal and the info stays active.
      bool renewal = l->schedule.active(unix_now());
      l->info.active = renewal;
      delay = l->schedule.failed();
      VK_DEBUG(kLog, "reservation failed", kv("relay", l->where.relay), kv("error", r.error().chain()));
      ReservationFailed ev{l->where.relay, renewal, l->refused, r.error().chain()};
      auto op2 = events_(std::move(ev));
      co_await std::move(op2);
    }
    // The event sink was awaited, and the listener may have been closed in the meantime.
    if (l->closed) break;
    // A loss noticed already skips the long sleep, which could otherwise last until the renewal
    // time.
    if (!l->lost) {
      co_await l->wake.wait_for(delay);
    }
    if (l->lost && !l->closed) {
      // The connection carrying the reservation closed: reserve again, but not in a tight
      // loop with a relay that keeps dropping us.
      co_await l->wake.wait_for(config_.schedule.retry_initial);
    }
  }
}

// Gives a connection to the relay that does not itself run through a relay. An existing one is
// used first; otherwise it dials, waits and looks again.
asio::awaitable<Result<swarm::ConnectionInfo>> Client::relay_connection(const CircuitAddress& where) {
  auto direct = [&]() -> std::optional<swarm::ConnectionInfo> {
    for (auto& c : swarm_->connections(where.relay)) {
      if (!is_circuit_address(c.remote_addr)) return c;
    }
    return std::nullopt;
  };
  if (auto c = direct()) co_return *c;
  std::vector<Multiaddr> addrs;
  // Without a relay address the list stays empty and the swarm is asked to dial by peer id alone.
  if (!where.relay_addr.empty()) addrs.push_back(where.relay_addr);
  if (auto r = swarm_->dial(where.relay, std::move(addrs)); !r) co_return r.error().context("dial the relay");
  auto op = swarm_->connect(where.relay);
  auto c = co_await std::move(op);
  if (!c) co_return c.error().context("dial the relay");
  // The connections are searched again, since the one connect() gave may be a circuit.
  if (auto d = direct()) co_return *d;
  // Other relays' circuits are not used to reach a relay.
  co_return make_error("no direct connection to the relay");
}

asio::awaitable<Result<void>> Client::reserve_once(std::shared_ptr<Listening> l) {
  // Cleared so that a failure to connect is not reported with the status of an earlier refusal.
  l->refused.reset();
  auto op1 = relay_connection(l->where);
  auto conn = co_await std::move(op1);
  if (!conn) co_return conn.error();
  auto op2 = swarm_->open_stream(conn->id, protocol_list(kHopProtocol));
  auto s = co_await std::move(op2);
  if (!s) co_return s.error().context("open hop stream");
  ByteStreamPtr stream = std::move(s->stream);
  Result<HopStatus> st = make_error("no answer");
  {
    // The scope limits the deadline to the request and its answer. The stream is kept as the lease
    // afterwards and must not be cut by it.
    Deadline deadline(swarm_->get_executor(), *stream, config_.reserve_timeout);
    auto request = encode_reserve();
    auto w = co_await write_length_prefixed(*stream, request);
    if (!w) co_return exchange_error(deadline, w.error(), "reservation request");
    auto m = co_await read_length_prefixed(*stream, kMaxMessageSize);
    if (!m) co_return exchange_error(deadline, m.error(), "reservation request");
    st = decode_hop_status(*m);
  }
  if (!st) co_return st.error();
  if (st->status != Status::Ok) {
    l->refused = st->status;
    co_return make_error(fmt::format("the relay refused the reservation: {}", status_text(st->status)));
  }
  // The schedule works out the renewal from the expiry, so a grant without one is treated as a
  // failure.
  if (!st->expire) co_return make_error("the relay granted a reservation without an expiry");
  // close() has already released the lease and does nothing the second time, so a lease stored now
  // would stay held in a closed Listening.
  if (l->closed) co_return make_error("relay listener closed");
  l->info.expire = *st->expire;
  l->info.relay_addrs = std::move(st->addrs);
  l->info.limit = st->limit;
  // On a renewal this replaces the previous hop stream, which was held until the new grant had
  // arrived.
  l->lease = std::move(stream);
  l->connection = conn->id;
  // The connection may have closed while we waited for the answer.
  if (!swarm_->connection(conn->id)) {
    // on_connection_closed() compared the id before it was stored here, so it could not undo this.
    l->lease.reset();
    l->connection.reset();
    co_return make_error("the connection to the relay closed");
  }
  co_return Result<void>{};
}

// ---- dialing ----------------------------------------------------------------------------------

asio::awaitable<Result<transport::Connection>> Client::dial_circuit(CircuitAddress where) {
  // Keeps the client alive across the waits below. The dial asks the relay for a circuit and, once
  // it agrees, uses the same hop stream as the connection to the destination.
  auto self = shared_from_this();
  if (shut_down_) co_return make_error("the relay client is shut down");
  if (!where.destination) co_return make_error("a circuit dial needs the destination's /p2p component");
  PeerId dest = *where.destination;
  if (dest == where.relay) co_return make_error("the relay cannot be the destination of its own circuit");
  auto op1 = relay_connection(where);
  auto conn = co_await std::move(op1);
  if (!conn) co_return conn.error();
  auto op2 = swarm_->open_stream(conn->id, protocol_list(kHopProtocol));
  auto s = co_await std::move(op2);
  if (!s) co_return s.error().context("open hop stream");
  ByteStreamPtr stream = std::move(s->stream);
  Result<HopStatus> st = make_error("no answer");
  {
    // Ends with the block, so that the time limit for the request does not run on into the
    // circuit's own traffic.
    Deadline deadline(swarm_->get_executor(), *stream, config_.connect_timeout);
    auto request = encode_connect(dest);
    auto w = co_await write_length_prefixed(*stream, request);
    if (!w) co_return exchange_error(deadline, w.error(), "circuit request");
    auto m = co_await read_length_prefixed(*stream, kMaxMessageSize);
    if (!m) co_return exchange_error(deadline, m.error(), "circuit request");
    st = decode_hop_status(*m);
  }
  if (!st) co_return st.error();
  if (st->status != Status::Ok) {
    co_return make_error(fmt::format("the relay refused the circuit: {}", status_text(st->status)));
  }
  // When the relay was named by peer id alone, the address its connection really uses goes into
  // the circuit's addresses.
  Multiaddr relay_addr = where.relay_addr.empty() ? conn->remote_addr : where.relay_addr;
  VK_DEBUG(kLog, "outbound circuit established", kv("relay", where.relay), kv("peer_id", dest),
           kv("limit", describe(st->limit)));
  // The stream is wrapped with the limit the relay stated before anyone gets to use it.
  transport::Connection out{limit_stream(std::move(stream), st->limit), circuit_listen_address(relay_addr, where.relay),
                            circuit_peer_address(relay_addr, where.relay, dest)};
  OutboundCircuitEstablished ev{where.relay, dest, st->limit};
  auto op3 = events_(std::move(ev));
  co_await std::move(op3);
  co_return out;
}

// ---- the stop protocol ------------------------------------------------------------------------

asio::awaitable<void> Client::handle_stop(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  // The relay is taken from the connection that carried the stream, not from the request, so a
  // peer can bring in circuits only for a reservation held with that same peer.
  const PeerId relay = s.connection.peer;
  ByteStreamPtr stream = std::move(s.stream);
  std::optional<StopConnect> req;
  std::shared_ptr<Listening> l;
  {
    Deadline deadline(swarm_->get_executor(), *stream, config_.stop_timeout);
    auto m = co_await read_length_prefixed(*stream, kMaxMessageSize);
    if (!m) {
      VK_DEBUG(kLog, "stop request failed", kv("relay", relay),
               kv("error", deadline.expired() ? std::string("timed out") : m.error().chain()));
      co_return;
    }
    auto decoded = decode_stop_connect(*m);
    Status reply = Status::Ok;
    std::string why;
    // A request that does not decode is still answered, with the status the decoder chose.
    if (auto* e = std::get_if<StopDecodeError>(&decoded)) {
      reply = e->reply;
      why = e->text;
    } else {
      req = std::move(std::get<StopConnect>(decoded));
      // Looked up before the checks, which test it in turn; a closed Listening counts as none.
      if (auto it = listening_.find(relay); it != listening_.end() && !it->second->closed) l = it->second;
      if (is_circuit_address(s.connection.remote_addr)) {
        reply = Status::PermissionDenied;
        why = "stop request over a relayed connection";
      } else if (req->source == swarm_->local_peer_id() || req->source == relay) {
        reply = Status::PermissionDenied;
        why = "circuit from ourselves or from the relay itself";
      } else if (!l) {
        reply = Status::NoReservation;
        why = "not listening through this relay";
      } else if (l->pending.size() >= config_.max_pending_circuits) {
        // The queue has reached its limit because circuits arrive faster than accept() takes them.
        // With a limit of 4, the fifth is refused.
        reply = Status::ResourceLimitExceeded;
        why = "too many circuits waiting";
      }
    }
    // Refusals and acceptance share this answer; the outcome of the write is looked at separately
    // in the two cases below.
    auto answer = encode_stop_status(reply);
    auto w = co_await write_length_prefixed(*stream, answer);
    if (reply != Status::Ok) {
      VK_DEBUG(kLog, "stop request refused", kv("relay", relay), kv("status", status_text(reply)), kv("reason", why));
      // Ends our side and lets the relay close its own (within the deadline): dropping the
      // stream at once would reset it, and a reset can overtake the answer.
      if (w) {
        (void)co_await stream->close_write();
        (void)co_await read_until_eof(*stream);
      }
      co_return;
    }
    if (!w) {
      VK_DEBUG(kLog, "stop answer failed", kv("relay", relay), kv("error", w.error().chain()));
      co_return;
    }
  }
  // An Ok reply means that l and req are both set. The listener may have closed while the answer
  // was being written, and its queue will not be emptied again, so the circuit is dropped.
  if (l->closed) co_return;
  Multiaddr relay_addr = l->where.relay_addr.empty() ? s.connection.remote_addr : l->where.relay_addr;
  VK_DEBUG(kLog, "inbound circuit established", kv("relay", relay), kv("peer_id", req->source),
           kv("limit", describe(req->limit)));
  // Queued and announced before the event is sent, so that a slow event sink does not hold up
  // accept().
  l->pending.push_back(transport::Connection{limit_stream(std::move(stream), req->limit), l->listen_addr,
                                             circuit_peer_address(relay_addr, relay, req->source)});
  l->ready.notify();
  InboundCircuitEstablished ev{req->source, relay, req->limit};
  auto op = events_(std::move(ev));
  co_await std::move(op);
}

}  // namespace vellumark::libp2p::relay
