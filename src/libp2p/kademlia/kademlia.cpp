/*
 * Keeps a routing table of peers and runs bootstrap queries over it, reporting table changes and
 * finished steps to the owner's event sink. Control circles through drive(): it polls a query's
 * engine, spawns a request for each peer the engine names, and is entered again when a request
 * ends or the step timer fires. Coroutines share running_ and stopped_ and look both up again
 * after a suspension, because a query can be erased while they sleep. Events pass through outbox_,
 * which a single pump() coroutine empties in order.
 */
#include "libp2p/kademlia/kademlia.hpp"

#include "common/log.hpp"
#include "libp2p/machine/prefixed.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::kademlia {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "libp2p::kademlia";
// Events waiting for the owner's queue; past it a new one is dropped.
}  // namespace
using std::chrono::steady_clock;

std::shared_ptr<Kademlia> Kademlia::create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events) {
  auto self = std::make_shared<Kademlia>(swarm, std::move(config), std::move(events));
  // Registration happens here and not in the constructor because the observer list and the weak
  // pointer both need an object already owned by a shared_ptr.
  swarm->add_observer(self);
  std::weak_ptr<Kademlia> weak = self;
  // The callback holds a weak pointer, so the swarm's copy of it does not keep this object alive;
  // once the object is gone the source yields no addresses.
  swarm->add_address_source([weak](const PeerId& peer) -> std::vector<Multiaddr> {
    auto me = weak.lock();
    if (!me) return {};
    const Entry* e = me->table_.find(peer);
    return e ? e->addrs : std::vector<Multiaddr>{};
  });
  if (self->config_.periodic_bootstrap > steady_clock::duration::zero()) {
    spawn_detached(swarm->get_executor(), self->periodic_loop(), "kademlia periodic bootstrap");
  }
  return self;
}

// The initialisers rely on member declaration order: table_ and the timers read swarm_ and
// config_, so those two must stay declared ahead of them.
Kademlia::Kademlia(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      events_(std::move(events)),
      table_(swarm_->local_peer_id(), config_.bucket_size),
      periodic_(std::make_shared<asio::steady_timer>(swarm_->get_executor())),
      automatic_(std::make_shared<asio::steady_timer>(swarm_->get_executor())) {}

Kademlia::~Kademlia() { shutdown(); }

// Setting stopped_ first means a coroutine woken by these cancellations finds it set and ends.
// Queries are dropped without a closing BootstrapStep, while events already in outbox_ are still
// delivered. A second call, such as the destructor's, does no harm.
void Kademlia::shutdown() {
  stopped_ = true;
  periodic_->cancel();
  automatic_->cancel();
  for (auto& [_, r] : running_) r.timer->cancel();
  running_.clear();
}

bool Kademlia::bootstrap_running() const { return !running_.empty(); }

UpdateResult Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
  swarm_->address_book().add(peer, addr);
  return update_table(peer, std::vector<Multiaddr>{addr}, swarm_->is_connected(peer));
}

UpdateResult Kademlia::update_table(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected) {
  // Our own id is turned away before it reaches the table, so no event is sent and no bootstrap is
  // scheduled for it.
  if (peer == swarm_->local_peer_id()) {
    UpdateResult self_entry;
    self_entry.rejected = true;
    return self_entry;
  }
  UpdateResult r = table_.update(peer, addrs, connected);
  // A rejected peer, or an update that changes only the connected flag, produces no event.
  if (r.inserted || r.addresses_changed) {
    const Entry* e = table_.find(peer);
    emit(RoutingUpdated{peer, e ? e->addrs : addrs, r.inserted, r.evicted});
  }
  if (r.inserted && !stopped_ && config_.automatic_bootstrap_delay > steady_clock::duration::zero()) {
    // Raising the generation makes the waits already sleeping stale, so a burst of new peers leads
    // to one bootstrap after the last of them.
    spawn_detached(swarm_->get_executor(), automatic_wait(++automatic_generation_), "kademlia automatic bootstrap");
  }
  return r;
}

void Kademlia::on_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                             const std::vector<Multiaddr>& listen_addrs) {
  if (std::find(protocols.begin(), protocols.end(), config_.protocol) == protocols.end()) return;
  for (const auto& a : listen_addrs) swarm_->address_book().add(peer, a);
  update_table(peer, listen_addrs, swarm_->is_connected(peer));
}

void Kademlia::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  table_.set_connected(info.peer, true);
}

void Kademlia::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) {
  // A peer with two connections stays marked connected when the first closes (remaining is 1), and
  // becomes evictable only when the second does.
  if (remaining == 0) table_.set_connected(info.peer, false);
}

Result<QueryId> Kademlia::bootstrap() {
  if (stopped_) return make_error("kademlia is shut down");
  auto engine = Bootstrap::start(swarm_->local_peer_id(), table_, steady_clock::now(), config_.bootstrap, nullptr);
  if (!engine) return make_error("no known peers");
  QueryId id = next_query_++;
  auto timer = std::make_shared<asio::steady_timer>(swarm_->get_executor());
  // The entry must be in running_ before drive() is called, since drive() finds the query by id.
  // Nothing here prevents several queries at once; only the two timed callers check
  // bootstrap_running() first.
  running_.emplace(id, Running{std::move(*engine), timer});
  spawn_detached(swarm_->get_executor(), step_timer(id, timer), "kademlia query timer");
  drive(id);
  return id;
}

void Kademlia::drive(QueryId id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  auto actions = it->second.engine.poll(table_, steady_clock::now());
  for (auto& a : actions) {
    if (auto* req = std::get_if<Bootstrap::Request>(&a)) {
      spawn_detached(swarm_->get_executor(), send_request(id, std::move(*req)), "kademlia request");
    } else {
      auto& done = std::get<Bootstrap::StepFinished>(a);
      BootstrapStep step{id, std::move(done.target), std::nullopt, done.remaining};
      if (!done.error.empty()) step.error = std::move(done.error);
      emit(std::move(step));
    }
  }
  // Cancelling before erasing wakes step_timer(), which holds its own reference to the timer and
  // returns when it no longer finds the id.
  if (it->second.engine.finished()) {
    it->second.timer->cancel();
    running_.erase(it);
    return;
  }
  // Setting the expiry also cancels the pending wait, so step_timer() loops and sleeps until the
  // new deadline.
  if (auto d = it->second.engine.deadline()) it->second.timer->expires_at(*d);
}

asio::awaitable<void> Kademlia::step_timer(QueryId id, std::shared_ptr<asio::steady_timer> timer) {
  // Holding a strong reference keeps the object alive while a query is running; the periodic and
  // automatic waits hold weak ones, so an idle object can be destroyed.
  auto self = shared_from_this();
  for (;;) {
    auto it = running_.find(id);
    if (it == running_.end()) co_return;
    if (auto d = it->second.engine.deadline()) timer->expires_at(*d);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_ || !running_.contains(id)) co_return;
    // Cancelled when the deadline moved (a new step); fired when the step ran out of time.
    if (!ec) drive(id);
  }
}

asio::awaitable<void> Kademlia::send_request(QueryId id, Bootstrap::Request request) {
  auto self = shared_from_this();
  std::optional<Multiaddr> remote;
  auto op = find_node(request.peer, request.target, remote);
  auto r = co_await std::move(op);
  // The query may have ended during the request. A good answer still feeds the routing table then,
  // and only the engine is skipped.
  auto it = running_.find(id);
  if (!r) {
    VK_DEBUG("libp2p::kademlia", "FIND_NODE failed", kv("peer_id", request.peer), kv("error", r.error().chain()));
    if (it != running_.end()) it->second.engine.on_failure(request.step, request.peer);
  } else {
    // The peer speaks the protocol: it belongs in the routing table. Peers it names are
    // remembered for dialing, and join the table once they answer themselves.
    std::vector<Multiaddr> addrs;
    if (remote) addrs.push_back(*remote);
    // The peer is entered even when addrs is empty, which happens when it was the one that dialed
    // us.
    update_table(request.peer, addrs, true);
    std::vector<PeerId> closer;
    for (const auto& f : *r) {
      if (f.peer == swarm_->local_peer_id()) continue;
      for (const auto& a : f.addrs) swarm_->address_book().add(f.peer, a);
      closer.push_back(f.peer);
    }
    it = running_.find(id);
    if (it != running_.end()) it->second.engine.on_success(request.step, request.peer, closer);
  }
  if (!stopped_) drive(id);
}

asio::awaitable<Result<std::vector<FoundPeer>>> Kademlia::find_node(const PeerId& peer, const PeerId& target,
                                                                    std::optional<Multiaddr>& remote) {
  auto start = steady_clock::now();
  auto op = swarm_->open_stream(peer, protocol_list(config_.protocol));
  auto s = co_await std::move(op);
  if (!s) co_return s.error().context("open kademlia stream");
  // Only an address we dialed is kept: on an inbound connection the remote port is usually an
  // ephemeral one that nobody can dial back.
  if (s->connection.role == swarm::Role::Dialer) remote = s->connection.remote_addr;
  // Opening the stream and the exchange share one budget: with a 10 s timeout and an open that
  // took 4 s, 6 s remain for the answer. An open that used it all fails before anything is sent.
  auto left = config_.request_timeout - (steady_clock::now() - start);
  if (left <= steady_clock::duration::zero()) {
    co_return make_error("kademlia request timed out").with_kind(ErrorKind::Timeout);
  }
  machine::ReceiveMessage<std::vector<std::uint8_t>> round(encode_find_node(target), config_.max_message_size,
                                                           machine::undecoded, steady_clock::now() + left);
  auto op2 = machine::run(round, *s->stream);
  co_await std::move(op2);
  auto& r = *round.result();
  if (!r) {
    if (r.error().kind() == ErrorKind::Timeout) {
      co_return make_error("kademlia request timed out").with_kind(ErrorKind::Timeout);
    }
    co_return r.error();
  }
  co_return decode_find_node_response(*r);
}

asio::awaitable<void> Kademlia::periodic_loop() {
  std::weak_ptr<Kademlia> weak = weak_from_this();
  auto timer = periodic_;
  for (;;) {
    timer->expires_after(config_.periodic_bootstrap);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The lock must succeed before any member is read, because the object may have been destroyed
    // during the wait; that is also why the timer is held in a local.
    auto self = weak.lock();
    if (ec || !self || stopped_) co_return;
    if (!bootstrap_running() && !table_.empty()) (void)bootstrap();
  }
}

asio::awaitable<void> Kademlia::automatic_wait(std::uint64_t generation) {
  std::weak_ptr<Kademlia> weak = weak_from_this();
  auto timer = std::make_shared<asio::steady_timer>(swarm_->get_executor(), config_.automatic_bootstrap_delay);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto self = weak.lock();
  // Only the wait started by the newest entry counts.
  if (ec || !self || stopped_ || generation != automatic_generation_) co_return;
  if (!bootstrap_running() && !table_.empty()) (void)bootstrap();
}

void Kademlia::emit(Event e) {
  // Updates of one peer waiting together say no more than the newest of them.
  if (auto* update = std::get_if<RoutingUpdated>(&e)) {
    for (auto& waiting : outbox_) {
      auto* earlier = std::get_if<RoutingUpdated>(&waiting);
      if (!earlier || earlier->peer != update->peer) continue;
      // Merging must not lose news: if a waiting event says the peer is new and evicted another,
      // and this one only changes addresses, the result carries the new addresses and both earlier
      // facts. The event keeps its old place in the queue, and merging works even when the queue
      // is full.
      update->is_new_peer = update->is_new_peer || earlier->is_new_peer;
      if (!update->evicted) update->evicted = earlier->evicted;
      *earlier = std::move(*update);
      return;
    }
  }
  if (outbox_.size() >= kMaxPendingEvents) {
    VK_DEBUG(kLogTarget, "event backlog full; dropping a new event");
    return;
  }
  outbox_.push_back(std::move(e));
  if (pumping_) return;
  // The flag keeps to one pump at a time, so the sink receives events one after another and in
  // order.
  pumping_ = true;
  spawn_detached(swarm_->get_executor(), pump(), "kademlia events");
}

asio::awaitable<void> Kademlia::pump() {
  auto self = shared_from_this();
  while (!outbox_.empty()) {
    Event e = std::move(outbox_.front());
    // The event leaves the queue before the sink is awaited, so an update emitted meanwhile queues
    // separately instead of merging into one already being delivered.
    outbox_.pop_front();
    auto op = events_(std::move(e));
    co_await std::move(op);
  }
  pumping_ = false;
}

}  // namespace vellumark::libp2p::kademlia
