/*
 * Drives the gossipsub router over real streams: bytes read from peers are fed to the router, and
 * the frames and events it queues are carried out by coroutines. Router calls only queue output,
 * so flush() follows them to wake the writers concerned and start event delivery. Readers and
 * writers can outlive the connection they were started for, so after suspending they look up their
 * link again by generation, writers also by epoch, and end when it no longer matches. Shared state
 * has no locks and relies on everything running on the swarm's executor.
 */
#include "libp2p/gossipsub/gossipsub.hpp"

#include "common/log.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <array>

namespace vellumark::libp2p::gossipsub {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "libp2p::gossipsub";
// A peer that takes longer than this to accept one frame is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(30);

// Starting point for sequence numbers. Message ids depend only on author and number, so a
// restarted node must not reuse old numbers, or peers would take its new messages for duplicates;
// a clock that moves forward provides that.
std::uint64_t unix_nanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

std::vector<std::string> protocol_ids() { return {std::string(kProtocolV11), std::string(kProtocolV10)}; }
}  // namespace

// Setup that hands out shared or weak pointers happens here, because shared_from_this() does not
// work until a shared_ptr owns the object. An object built with the constructor alone has no timer
// and no heartbeat.
std::shared_ptr<Gossipsub> Gossipsub::create(std::shared_ptr<swarm::Swarm> swarm, const Ed25519KeyPair& key,
                                             Config config, EventSink<Event> events) {
  // libsodium has to be initialised before random_seed() draws from it.
  ensure_sodium();
  Router router(key, config, Clock::now(), unix_nanos(), random_seed());
  auto self = std::make_shared<Gossipsub>(swarm, std::move(router), std::move(events));
  std::weak_ptr<Gossipsub> weak = self;
  for (const auto& id : protocol_ids()) {
    // The handler holds a weak pointer: this object owns the swarm through swarm_, so a strong one
    // stored in the swarm would form a cycle.
    swarm->set_handler(id, [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
      auto held = std::make_shared<swarm::NegotiatedStream>(std::move(s));
      if (auto me = weak.lock()) co_await me->run_reader(held);
    });
  }
  swarm->add_observer(self);
  // Set before the spawn, since run_heartbeat() copies this pointer when it starts.
  self->heartbeat_timer_ = std::make_shared<asio::steady_timer>(swarm->get_executor());
  spawn_detached(swarm->get_executor(), self->run_heartbeat(), "gossipsub heartbeat");
  return self;
}

Gossipsub::Gossipsub(std::shared_ptr<swarm::Swarm> swarm, Router router, EventSink<Event> events)
    : swarm_(std::move(swarm)), router_(std::move(router)), events_(std::move(events)) {}

PublishResult Gossipsub::publish(const std::string& topic, Bytes data) {
  auto r = router_.publish(topic, std::move(data), Clock::now());
  // Without this the frames would sit in the router until something else woke the writers.
  flush();
  return r;
}

bool Gossipsub::subscribe(const std::string& topic) {
  bool changed = router_.subscribe(topic, Clock::now());
  flush();
  return changed;
}

bool Gossipsub::unsubscribe(const std::string& topic) {
  bool changed = router_.unsubscribe(topic, Clock::now());
  flush();
  return changed;
}

void Gossipsub::shutdown() {
  // Set first, so that coroutines resumed by the steps below see it and end. Clearing links_ at
  // the end makes link() return null for those that resume later.
  stopped_ = true;
  if (heartbeat_timer_) heartbeat_timer_->cancel();
  for (auto& [peer, l] : links_) {
    if (l.wake) l.wake->notify();
    if (l.inbound) l.inbound->close();
  }
  links_.clear();
}

// Null when the peer is gone or has reconnected: a coroutine started for generation 7 finds
// nothing once the link has generation 8. Do not keep the pointer across a co_await, as the entry
// may be erased meanwhile.
Gossipsub::Link* Gossipsub::link(const PeerId& peer, std::uint64_t generation) {
  auto it = links_.find(peer);
  return it == links_.end() || it->second.generation != generation ? nullptr : &it->second;
}

Gossipsub::Link* Gossipsub::writer_link(const PeerId& peer, std::uint64_t generation, std::uint64_t epoch) {
  Link* l = link(peer, generation);
  return l && l->writer_epoch == epoch ? l : nullptr;
}

void Gossipsub::start_writer(const PeerId& peer, Link& l) {
  // A writer still running on the old stream sees the new epoch and ends; it gets its own wake.
  if (l.wake) l.wake->notify();
  l.wake = std::make_shared<Notifier>(swarm_->get_executor());
  l.writer_running = true;
  l.writer_connection = 0;
  // Raised before the spawn, so the new writer carries the current number while the one before it
  // stops matching in writer_link().
  ++l.writer_epoch;
  spawn_detached(swarm_->get_executor(), run_writer(peer, l.generation, l.writer_epoch), "gossipsub writer");
}

void Gossipsub::flush() {
  // Taking the set also clears it. A peer without a link is skipped here, but its frames stay
  // queued in the router.
  for (const auto& peer : router_.take_peers_with_output()) {
    auto it = links_.find(peer);
    if (it != links_.end() && it->second.wake) it->second.wake->notify();
  }
  // At most one delivery coroutine runs at a time, which keeps events in the order the router
  // queued them.
  if (!delivering_ && !stopped_) {
    delivering_ = true;
    spawn_detached(swarm_->get_executor(), deliver_events(), "gossipsub events");
  }
}

asio::awaitable<void> Gossipsub::deliver_events() {
  auto self = shared_from_this();
  while (auto e = router_.next_event()) co_await events_(std::move(*e));
  // Nothing suspends between the empty queue and this line, so an event queued later finds the
  // flag cleared and the next flush() starts a new delivery.
  delivering_ = false;
}

// ---- connections ------------------------------------------------------------------------------

void Gossipsub::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  // Only a peer's first connection creates a link; further ones share it, and its direction stays
  // that of the first.
  if (stopped_ || links_.contains(info.peer)) return;
  auto gen = next_generation_++;
  Link l;
  l.generation = gen;
  l.outbound_connection = info.role == swarm::Role::Dialer;
  auto [it, _] = links_.emplace(info.peer, std::move(l));
  start_writer(info.peer, it->second);
}

void Gossipsub::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t remaining) {
  if (remaining > 0) {
    // Our stream to the peer may have lived on the connection that closed (or died with it, or
    // is still being opened there): open a new one on a connection that stays.
    auto it = links_.find(info.peer);
    if (stopped_ || it == links_.end()) return;
    Link& l = it->second;
    // A writer that is no longer running, because opening or writing failed, also gets a new
    // attempt here.
    if (!l.writer_running || l.writer_connection == 0 || l.writer_connection == info.id) {
      VK_DEBUG(kLog, "reopening gossipsub stream on another connection", kv("peer_id", info.peer));
      start_writer(info.peer, l);
    }
    return;
  }
  auto it = links_.find(info.peer);
  if (it != links_.end()) {
    // The sleeping writer must be woken to find its link missing and end; it holds its own
    // reference to the notifier, so the erase below does not pull it away.
    if (it->second.wake) it->second.wake->notify();
    if (it->second.inbound) it->second.inbound->close();
    links_.erase(it);
  }
  router_.remove_peer(info.peer);
}

// ---- streams ----------------------------------------------------------------------------------

asio::awaitable<void> Gossipsub::run_writer(PeerId peer, std::uint64_t generation, std::uint64_t epoch) {
  auto self = shared_from_this();
  auto opened = co_await swarm_->open_stream(peer, protocol_ids());
  // While the stream was opening, the peer may have left or a newer writer started. This one then
  // ends without touching the router, whose state belongs to its successor.
  Link* l = writer_link(peer, generation, epoch);
  if (!l) co_return;
  if (!opened) {
    VK_DEBUG(kLog, "peer does not speak gossipsub", kv("peer_id", peer), kv("error", opened.error().chain()));
    // Its inbound stream may have introduced it already; without our stream it gets nothing.
    router_.remove_peer(peer);
    l->writer_running = false;
    co_return;
  }
  ByteStreamPtr stream = std::move(opened->stream);
  l->writer_connection = opened->connection.id;
  auto protocol = peer_protocol_from_id(opened->protocol).value_or(PeerProtocol::V10);
  if (router_.has_peer(peer)) {
    router_.resend_subscriptions(peer);  // a replacement stream, or the peer's stream came first
  } else {
    router_.add_peer(peer, protocol, l->outbound_connection);
  }
  VK_DEBUG(kLog, "gossipsub stream open", kv("peer_id", peer), kv("protocol", opened->protocol));

  for (;;) {
    auto frames = router_.take_frames(peer);
    for (const auto& f : frames) {
      // Each frame gets its own deadline, so a long queue does not use up the time of its last
      // frames.
      Deadline deadline(swarm_->get_executor(), *stream, kWriteTimeout);
      auto w = co_await stream->write(asio::buffer(f));
      if (w.ec) {
        VK_DEBUG(kLog, "gossipsub stream write failed", kv("peer_id", peer), kv("error", io_error_text(w.ec)));
        // Without a way to reach the peer it must not stay in the mesh (unless a newer
        // writer took over already).
        if (Link* cur = writer_link(peer, generation, epoch)) {
          router_.remove_peer(peer);
          cur->writer_running = false;
        }
        co_return;
      }
    }
    // The writes above suspended, so the earlier pointer may be stale.
    l = writer_link(peer, generation, epoch);
    if (!l || stopped_) break;
    // Frames queued during the writes are sent before sleeping. Nothing suspends between this
    // check and the wait.
    if (router_.queued_bytes(peer) > 0) continue;
    // The copy keeps the notifier alive if the link is erased or gets a new one during the wait.
    auto wake = l->wake;
    co_await wake->wait();
    if (!writer_link(peer, generation, epoch) || stopped_) break;
  }
  co_await stream->close_write();
}

asio::awaitable<void> Gossipsub::run_reader(std::shared_ptr<swarm::NegotiatedStream> held) {
  auto self = shared_from_this();
  swarm::NegotiatedStream& s = *held;
  const PeerId peer = s.connection.peer;
  auto it = links_.find(peer);
  if (stopped_ || it == links_.end()) co_return;
  const std::uint64_t generation = it->second.generation;
  // A newer inbound stream replaces the one before it.
  if (it->second.inbound) it->second.inbound->close();
  it->second.inbound = s.stream.get();
  // The peer's RPCs may arrive before our own stream to it is ready.
  if (!router_.has_peer(peer) && it->second.writer_running) {
    router_.add_peer(peer, peer_protocol_from_id(s.protocol).value_or(PeerProtocol::V10),
                     it->second.outbound_connection);
  }

  FrameDecoder decoder;
  std::array<std::uint8_t, 16 * 1024> buf;
  std::string error;
  for (;;) {
    auto r = co_await s.stream->read_some(asio::buffer(buf));
    if (r.ec || r.bytes == 0) break;
    std::span<const std::uint8_t> rest(buf.data(), r.bytes);
    // The decoder may use only part of the bytes, so finished frames are drained after each
    // consume() before the rest is offered.
    while (!rest.empty() && error.empty()) {
      auto used = decoder.consume(rest);
      if (!used) {
        error = used.error().message();
        break;
      }
      rest = rest.subspan(*used);
      while (auto body = decoder.next()) {
        if (!link(peer, generation)) break;
        if (auto h = router_.handle_frame(peer, *body, Clock::now()); !h) {
          error = h.error().chain();
          break;
        }
      }
    }
    // Also runs after an error, since earlier frames from the same read may have queued output or
    // events.
    flush();
    if (!error.empty() || !link(peer, generation)) break;
  }
  if (!error.empty()) {
    VK_DEBUG(kLog, "dropping gossipsub stream", kv("peer_id", peer), kv("error", error));
    s.stream->close();
  }
  // A newer inbound stream may have taken the slot, and its pointer must stay.
  if (Link* l = link(peer, generation); l && l->inbound == s.stream.get()) l->inbound = nullptr;
}

asio::awaitable<void> Gossipsub::run_heartbeat() {
  auto self = shared_from_this();
  auto timer = heartbeat_timer_;
  while (!stopped_) {
    timer->expires_at(router_.next_heartbeat());
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait sets ec; the flag also covers a wait that had already completed when
    // shutdown() ran.
    if (ec || stopped_) break;
    router_.on_timer(Clock::now());
    flush();
  }
}

}  // namespace vellumark::libp2p::gossipsub
