/*
 * Registers this node at rendezvous nodes and reports when a granted registration runs out.
 * register_at() makes the checks it can answer at once, then spawns run_register(), which gets the
 * reply through exchange(), starts an expiry timer on success and sends one event. The map
 * expiries_ holds one timer per namespace and node, and a timer that runs out while still in the
 * map produces Expired. This state has no lock, so calls must not overlap with the coroutines on
 * the swarm's executor.
 */
#include "libp2p/rendezvous/client.hpp"

#include "common/log.hpp"
#include "libp2p/machine/prefixed.hpp"
#include "libp2p/machine/runner.hpp"
#include "libp2p/record/peer_record.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::libp2p::rendezvous {

namespace asio = boost::asio;
using std::chrono::steady_clock;

std::shared_ptr<Client> Client::create(std::shared_ptr<swarm::Swarm> swarm, Ed25519KeyPair key, Config config,
                                       EventSink<Event> events) {
  return std::make_shared<Client>(std::move(swarm), std::move(key), config, std::move(events));
}

Client::Client(std::shared_ptr<swarm::Swarm> swarm, Ed25519KeyPair key, Config config, EventSink<Event> events)
    : swarm_(std::move(swarm)), key_(std::move(key)), config_(config), events_(std::move(events)) {}

Client::~Client() { shutdown(); }

void Client::shutdown() {
  // Cancelled waits end with an error code, so expiry_wait() returns without sending Expired.
  for (auto& [_, t] : expiries_) t->cancel();
  expiries_.clear();
}

std::uint64_t Client::next_seq() {
  // Unix time in milliseconds, but always growing, so a server keeps our newest record.
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Two calls in the same millisecond, or a clock set back, still grow: after 1000, a clock at
  // 1000 gives 1001.
  last_seq_ = std::max(now, last_seq_ + 1);
  return last_seq_;
}

Result<void> Client::register_at(std::string ns, PeerId node, std::optional<std::uint64_t> ttl) {
  const auto& external = swarm_->external_addresses();
  if (external.empty()) return make_error(std::string(kNoExternalAddresses));
  auto record = record::make_signed_peer_record(key_, next_seq(), external);
  if (!record) return make_error(std::string(kRecordFailed));
  if (in_flight_ >= config_.max_concurrent_streams) return make_error("too many rendezvous requests in flight");
  std::vector<std::uint8_t> request;
  protobuf::encode_delimited_to(make_register(ns, std::move(*record), ttl), request);
  // Counted here and not in the coroutine, so that several calls in a row see each other before
  // any of them has started to run.
  ++in_flight_;
  spawn_detached(swarm_->get_executor(), run_register(std::move(ns), std::move(node), ttl, std::move(request)),
                 "rendezvous register");
  return {};
}

asio::awaitable<void> Client::run_register(std::string ns, PeerId node, std::optional<std::uint64_t> ttl,
                                           std::vector<std::uint8_t> request) {
  // Keeps the client alive until the event has been delivered.
  auto self = shared_from_this();
  auto op = exchange(node, std::move(request));
  auto r = co_await std::move(op);
  --in_flight_;
  auto ev = [&]() -> Event {
    if (!r) return RegisterFailed{ns, node, std::nullopt, r.error().chain()};
    if (r->status != ResponseStatus::Ok) {
      std::string text = status_text(r->status);
      if (!r->status_text.empty()) text += ": " + r->status_text;
      return RegisterFailed{ns, node, r->status, std::move(text)};
    }
    // A server that names no ttl grants what was asked for (or its default).
    std::uint64_t granted = r->ttl != 0 ? r->ttl : ttl.value_or(kDefaultTtl);
    // Reached when the request itself asked for 0; with no ttl on either side the line above
    // already gives 7200.
    if (granted == 0) granted = kDefaultTtl;
    // Armed before Registered is delivered, so time spent in the event sink counts against the
    // ttl.
    arm_expiry(ns, node, granted);
    return Registered{ns, granted, node};
  }();
  if (auto* f = std::get_if<RegisterFailed>(&ev)) {
    VK_DEBUG("libp2p::rendezvous", "registration failed", kv("namespace", f->ns), kv("node", f->node),
             kv("error", f->error));
  }
  auto op2 = events_(std::move(ev));
  co_await std::move(op2);
}

asio::awaitable<Result<RegisterOutcome>> Client::exchange(PeerId node, std::vector<std::uint8_t> request) {
  auto start = steady_clock::now();
  auto op = swarm_->open_stream(node, protocol_list(kProtocol));
  auto s = co_await std::move(op);
  if (!s) co_return s.error().context("open rendezvous stream");
  // One timeout covers both steps: with 10 s configured and 3 s spent opening the stream, 7 s
  // remain for the exchange.
  auto left = config_.request_timeout - (steady_clock::now() - start);
  if (left <= steady_clock::duration::zero()) {
    co_return make_error("rendezvous request timed out").with_kind(ErrorKind::Timeout);
  }
  // The request goes out as it is; the response is one length-prefixed message.
  machine::ReceiveMessage<std::vector<std::uint8_t>> round(std::move(request), kMaxMessageSize, machine::undecoded,
                                                           steady_clock::now() + left);
  auto op2 = machine::run(round, *s->stream);
  co_await std::move(op2);
  auto& r = *round.result();
  if (!r) {
    if (r.error().kind() == ErrorKind::Timeout) {
      co_return make_error("rendezvous request timed out").with_kind(ErrorKind::Timeout);
    }
    co_return r.error();
  }
  co_return decode_register_response(*r);
}

// Replaces the timer of an earlier registration under the same namespace and node, so a renewal
// restarts the expiry instead of adding a second one.
void Client::arm_expiry(const std::string& ns, const PeerId& node, std::uint64_t ttl) {
  auto key = std::make_pair(ns, node);
  if (auto it = expiries_.find(key); it != expiries_.end()) it->second->cancel();
  auto timer = std::make_shared<asio::steady_timer>(swarm_->get_executor());
  // Bounded so that an absurd ttl cannot overflow the clock.
  timer->expires_after(std::chrono::seconds(std::min<std::uint64_t>(ttl, 10ULL * 365 * 24 * 3600)));
  expiries_[key] = timer;
  spawn_detached(swarm_->get_executor(), expiry_wait(ns, node, timer), "rendezvous expiry");
}

asio::awaitable<void> Client::expiry_wait(std::string ns, PeerId node, std::shared_ptr<asio::steady_timer> timer) {
  // Only a weak pointer is held during the wait, so a pending ttl does not keep the client alive.
  std::weak_ptr<Client> weak = weak_from_this();
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  auto it = expiries_.find(std::make_pair(ns, node));
  // A timer that fired just before it was cancelled still completes without an error; comparing
  // pointers stops it from expiring the registration that replaced it.
  if (it == expiries_.end() || it->second != timer) co_return;
  expiries_.erase(it);
  auto op = events_(Expired{std::move(ns), std::move(node)});
  co_await std::move(op);
}

}  // namespace vellumark::libp2p::rendezvous
