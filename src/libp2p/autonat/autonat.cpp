/*
 * Runs both sides of AutoNAT over swarm streams and leaves the decisions to client_ and server_.
 * The probe loop sleeps on timer_ until the client state's next due time; run_probe then takes a
 * plan, ask carries it out on a stream, and finish_probe turns the outcome into a possible status
 * change. An incoming stream goes to serve, which decodes the request, lets the server state
 * decide, dials back if allowed and writes the answer. Both sides report through events_. A plan
 * from start_probe must be closed with finish_probe, and an accepted dial-back with
 * dial_back_done.
 */
#include "libp2p/autonat/autonat.hpp"

#include "common/log.hpp"
#include "libp2p/autonat/addresses.hpp"
#include "libp2p/core/spawn.hpp"
#include "libp2p/core/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>

namespace vellumark::libp2p::autonat {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "libp2p::autonat";

// Seeded from libsodium's random source, so that nodes do not all pick their servers in the same
// sequence.
std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

// The components after the leading IP: "/tcp/4001" of "/ip4/1.2.3.4/tcp/4001".
Multiaddr after_ip(const Multiaddr& a) {
  // Drops the first component whatever its type, so the caller must know that it is an IP. An
  // empty address is returned as it is, since begin() + 1 would step past its end.
  const auto& c = a.components();
  if (c.empty()) return a;
  return Multiaddr(std::vector<multiaddr::Component>(c.begin() + 1, c.end()));
}

// A dial-back's outcome, shared between the dial and the request that waits for it.
struct DialBackState {
  explicit DialBackState(asio::any_io_executor ex) : signal(std::move(ex)) {}
  // Empty until the dial ends; dial_back reads an empty result as a timeout.
  std::optional<Result<swarm::ConnectionInfo>> result;
  bool abandoned = false;  // the request stopped waiting
  // Timeout and wake-up in one: it expires after dial_back_timeout, and cancelling it earlier
  // announces a result.
  asio::steady_timer signal;
};

// Runs detached from the request and shares ownership of the swarm and the state, so a dial that
// outlasts the wait in dial_back can still end properly.
asio::awaitable<void> run_dial_back(std::shared_ptr<swarm::Swarm> swarm, std::shared_ptr<DialBackState> state,
                                    PeerId peer, std::vector<Multiaddr> addrs) {
  auto op = swarm->dial_new_connection(peer, std::move(addrs));
  auto r = co_await std::move(op);
  // Nobody will take the result any more, so a connection that came up late is closed here;
  // otherwise it would stay open without a user.
  if (state->abandoned) {
    if (r) swarm->close_connection(r->id);
    co_return;
  }
  // Stored before the cancel, because the woken dial_back tells success from timeout by this field
  // alone.
  state->result = std::move(r);
  state->signal.cancel();
}

// Takes the bytes by value: the coroutine starts later, when the caller's temporary is gone.
asio::awaitable<Result<void>> write_message(ByteStream& stream, std::vector<std::uint8_t> bytes) {
  auto op = write_length_prefixed(stream, bytes);
  co_return co_await std::move(op);
}

}  // namespace

// Registration is kept out of the constructor because the weak pointer and the observer
// registration need an object that a shared_ptr already owns.
std::shared_ptr<AutoNat> AutoNat::create(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events) {
  auto self = std::make_shared<AutoNat>(swarm, config, std::move(events));
  std::weak_ptr<AutoNat> weak = self;
  // The handler holds a weak pointer: this object owns the swarm, so a strong one stored in the
  // swarm would form a cycle. A stream that arrives after the object is gone is dropped.
  swarm->set_handler(std::string(kProtocol), [weak](swarm::NegotiatedStream s) -> asio::awaitable<void> {
    auto me = weak.lock();
    if (!me) co_return;
    auto op = me->serve(std::move(s));
    co_await std::move(op);
  });
  swarm->add_observer(self);
  // The loop gets its own reference to the timer, which must outlive the object while a wait is
  // pending on it.
  spawn_detached(swarm->get_executor(), probe_loop(weak, self->timer_), "autonat probes");
  return self;
}

// The order follows the member declarations: swarm_ is set before its executor is used for the
// timer, and config_ before the two states are built from it.
AutoNat::AutoNat(std::shared_ptr<swarm::Swarm> swarm, Config config, EventSink<Event> events)
    : swarm_(std::move(swarm)),
      config_(config),
      events_(std::move(events)),
      client_(config_, steady_clock::now(), random_seed()),
      server_(config_),
      timer_(std::make_shared<asio::steady_timer>(swarm_->get_executor())) {}

// Wakes the probe loop, which then finds its weak pointer dead and ends instead of sleeping until
// the next due time.
AutoNat::~AutoNat() { timer_->cancel(); }

// The flag is set before the cancel so that the woken loop sees it. A probe already under way runs
// to its end, and the loop stops after it.
void AutoNat::stop() {
  stopped_ = true;
  timer_->cancel();
}

void AutoNat::add_server(const PeerId& peer, std::optional<Multiaddr> address) {
  if (address) swarm_->address_book().add(peer, address->without_peer_id());
  client_.add_server(peer);
}

// Read when a probe starts, so a probe already running keeps the addresses of its plan.
void AutoNat::set_probe_addresses(std::vector<Multiaddr> addresses) {
  if (addresses.size() > config_.max_probe_addresses) addresses.resize(config_.max_probe_addresses);
  probe_addresses_ = std::move(addresses);
}

// The connection count goes unused because the client state tracks connection ids itself.
void AutoNat::on_connection_established(const swarm::ConnectionInfo& info, std::size_t) {
  client_.on_connection_established(info.peer, info.id, info.remote_addr);
}

void AutoNat::on_connection_closed(const swarm::ConnectionInfo& info, std::size_t) {
  client_.on_connection_closed(info.peer, info.id);
}

// Holds the object only while a probe runs, so that dropping it ends the loop.
asio::awaitable<void> AutoNat::probe_loop(std::weak_ptr<AutoNat> weak, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    {
      auto me = weak.lock();
      if (!me || me->stopped_) co_return;
      timer->expires_at(me->client_.next_probe_at());
    }
    // as_tuple makes a cancelled wait return an error code instead of throwing. The code is
    // ignored, as the checks below decide whether to end, sleep again or probe.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto me = weak.lock();
    if (!me || me->stopped_) co_return;
    // The due time is read afresh, so a wait that ended too soon leads to another wait, not to an
    // early probe.
    if (steady_clock::now() < me->client_.next_probe_at()) continue;
    // The probe moves the due time on, which keeps the loop from spinning: with the defaults, one
    // started at 0 s that settles nothing makes the next due at 90 s.
    auto op = me->run_probe();
    co_await std::move(op);
  }
}

asio::awaitable<void> AutoNat::run_probe() {
  auto self = shared_from_this();
  // The three sources may overlap; start_probe passes them through probe_candidates, which removes
  // duplicates and unfit addresses.
  std::vector<Multiaddr> ours = swarm_->listen_addresses();
  for (const auto& a : swarm_->external_addresses()) ours.push_back(a);
  for (const auto& a : probe_addresses_) ours.push_back(a);
  auto plan = client_.start_probe(steady_clock::now(), ours);
  // start_probe has already closed the probe on this path, so finish_probe is not called. The
  // event names no server because none was asked.
  if (!plan) {
    VK_DEBUG(kLog, "no probe", kv("error", plan.error().chain()));
    Event ev{OutboundProbe{std::nullopt, ProbeVerdict::Inconclusive, std::nullopt, plan.error().chain()}};
    auto op1 = events_(std::move(ev));
    co_await std::move(op1);
    co_return;
  }
  std::string error;
  // The plan and the error string are passed by reference; both stay in this frame until ask is
  // done.
  auto op2 = ask(*plan, error);
  ProbeOutcome outcome = co_await std::move(op2);
  // Comes before the events, so that a listener calling status() or confidence() sees the values
  // after this probe.
  auto change = client_.finish_probe(steady_clock::now(), outcome);
  VK_DEBUG(kLog, "probe done", kv("server", plan->server), kv("verdict", verdict_name(outcome.verdict)),
           kv("error", error), kv("status", client_.status()), kv("confidence", client_.confidence()));
  // One successful dial-back is enough to announce the address, even if the status needs more
  // agreeing answers before it flips.
  if (outcome.verdict == ProbeVerdict::Reachable) swarm_->add_external_address(outcome.address);
  OutboundProbe probe{plan->server, outcome.verdict, std::nullopt, error};
  if (outcome.verdict == ProbeVerdict::Reachable) probe.address = outcome.address;
  {
    Event ev{std::move(probe)};
    auto op3 = events_(std::move(ev));
    co_await std::move(op3);
  }
  // Set only on a flip, for example when an Unreachable arrives at confidence 0 while we count as
  // public. It is sent after the probe's own event, so a listener sees the cause first.
  if (change) {
    VK_DEBUG(kLog, "status changed", kv("old", change->old_status), kv("new", change->new_status));
    Event ev{StatusChanged{std::move(change->old_status), std::move(change->new_status)}};
    auto op4 = events_(std::move(ev));
    co_await std::move(op4);
  }
}

// A failure on the way returns Inconclusive and leaves the reason in `error`; only a decoded
// answer with status Ok or DialError can yield another verdict.
asio::awaitable<ProbeOutcome> AutoNat::ask(const ProbePlan& plan, std::string& error) {
  auto start = steady_clock::now();
  auto op1 = swarm_->open_stream(plan.server, protocol_list(kProtocol));
  auto s = co_await std::move(op1);
  if (!s) {
    error = s.error().chain();
    co_return ProbeOutcome{};
  }
  auto& stream = *s->stream;
  // Counted from the start: connecting and negotiating are part of the time allowed.
  auto left = config_.timeout - (steady_clock::now() - start);
  // With a timeout of 30 s and 12 s spent on opening the stream, 18 s remain. A budget already
  // used up becomes the smallest positive duration, so the deadline still gets a valid time and
  // fires almost at once.
  Deadline deadline(swarm_->get_executor(), stream,
                    left > steady_clock::duration::zero() ? left : steady_clock::duration(1));
  DialRequest request{swarm_->local_peer_id(), plan.addresses};
  auto op2 = write_message(stream, encode_request(request));
  auto w = co_await std::move(op2);
  if (!w) {
    error = deadline.expired() ? "probe timed out" : w.error().chain();
    co_return ProbeOutcome{};
  }
  auto op3 = read_length_prefixed(stream, kMaxMessageSize);
  auto bytes = co_await std::move(op3);
  if (!bytes) {
    // Only a failure that is not our own timeout counts as hanging up. The flag returned below
    // makes finish_probe keep this server out for hung_up_server_period.
    if (deadline.expired()) {
      error = "probe timed out";
      co_return ProbeOutcome{};
    }
    error = "the server hung up: " + bytes.error().chain();
    co_return ProbeOutcome{ProbeVerdict::Inconclusive, {}, true};
  }
  // A server running serve waits for this end of stream before it lets the stream go.
  co_await stream.close_write();
  auto response = decode_response(*bytes);
  if (!response) {
    error = response.error().chain();
    co_return ProbeOutcome{};
  }
  std::string text = status_text(response->status);
  if (!response->status_text.empty()) text += ": " + response->status_text;
  switch (response->status) {
    case ResponseStatus::Ok: {
      // Taken only when it is one of the addresses we named, at the IP the server saw: a server
      // cannot make us announce an arbitrary address.
      if (!response->addr || !is_direct_ip_address(*response->addr, config_.only_global_ips)) {
        error = "OK without a usable address";
        co_return ProbeOutcome{};
      }
      Multiaddr reached = response->addr->without_peer_id();
      bool ours = std::any_of(plan.addresses.begin(), plan.addresses.end(),
                              [&](const Multiaddr& a) { return after_ip(a) == after_ip(reached); });
      if (!ours) {
        error = fmt::format("OK for an address we did not name: {}", reached);
        co_return ProbeOutcome{};
      }
      co_return ProbeOutcome{ProbeVerdict::Reachable, std::move(reached)};
    }
    case ResponseStatus::DialError:
      error = std::move(text);
      co_return ProbeOutcome{ProbeVerdict::Unreachable, {}};
    // A refusal or an unknown status tells nothing about reachability, so it must not count as
    // Unreachable.
    default:
      error = std::move(text);
      co_return ProbeOutcome{};
  }
}

asio::awaitable<void> AutoNat::serve(swarm::NegotiatedStream s) {
  auto self = shared_from_this();
  auto& stream = *s.stream;
  // Taken from the connection, not from the request, so the decision and the dial-back concern the
  // peer that really asked.
  const PeerId peer = s.connection.peer;
  // Bounds the whole exchange, the dial-back included.
  Deadline deadline(swarm_->get_executor(), stream, config_.timeout);
  auto op1 = read_length_prefixed(stream, kMaxMessageSize);
  auto bytes = co_await std::move(op1);
  // Without a readable request nothing is sent back; BadRequest appears only in our own event. A
  // message that arrives but does not decode does get an answer, below.
  if (!bytes) {
    VK_DEBUG(kLog, "bad probe request", kv("peer_id", peer), kv("error", bytes.error().chain()));
    Event ev{InboundProbe{peer, ResponseStatus::BadRequest, std::nullopt, bytes.error().chain()}};
    auto op2 = events_(std::move(ev));
    co_await std::move(op2);
    co_return;
  }

  DialResponse response;
  if (auto request = decode_request(*bytes); !request) {
    response.status = ResponseStatus::BadRequest;
    response.status_text = request.error().chain();
  } else {
    auto decision = server_.on_request(steady_clock::now(), peer, s.connection.remote_addr, *request,
                                       [this](const Multiaddr& a) { return swarm_->can_dial(a); });
    if (auto* refusal = std::get_if<Refusal>(&decision)) {
      response.status = refusal->status;
      response.status_text = refusal->text;
    } else {
      auto& dial = std::get<DialBack>(decision);
      VK_DEBUG(kLog, "dialling back", kv("peer_id", peer), kv("addresses", dial.addresses.size()));
      auto op3 = dial_back(peer, std::move(dial.addresses));
      auto conn = co_await std::move(op3);
      // Called whether the dial worked or not, and before the answer is written, so that a slow
      // client cannot delay it.
      server_.dial_back_done(peer);
      if (conn) {
        response.status = ResponseStatus::Ok;
        response.addr = conn->remote_addr.without_peer_id();
        // The connection served its purpose; the client keeps using the one it asked on.
        swarm_->close_connection(conn->id);
      } else {
        response.status = ResponseStatus::DialError;
        // The client gets this fixed text; the detailed dial error goes only to our log.
        response.status_text = "dial failed";
        VK_DEBUG(kLog, "dial-back failed", kv("peer_id", peer), kv("error", conn.error().chain()));
      }
    }
  }

  auto op4 = write_message(stream, encode_response(response));
  auto w = co_await std::move(op4);
  // From here w stands for the whole reply: a failed close replaces the successful write, and
  // either failure skips the wait for the client's end of stream.
  if (w) {
    if (auto ec = co_await stream.close_write(); ec) w = io_error(ec);
  }
  if (w) co_await read_until_eof(stream);  // lets the client read before the stream goes
  InboundProbe probe{peer, response.status, response.addr, {}};
  if (response.status != ResponseStatus::Ok) {
    probe.error = status_text(response.status);
    if (!response.status_text.empty()) probe.error += ": " + response.status_text;
  }
  // The event keeps the status we meant to send. An Ok that could not be written carries the write
  // error alone, while another status has it appended after "; ".
  if (!w) probe.error += (probe.error.empty() ? "" : "; ") + w.error().chain();
  VK_DEBUG(kLog, "probe served", kv("peer_id", peer), kv("status", status_text(response.status)),
           kv("error", probe.error));
  Event ev{std::move(probe)};
  auto op5 = events_(std::move(ev));
  co_await std::move(op5);
}

// Races a detached dial against dial_back_timeout. On timeout the dial is not cut off but told,
// through `abandoned`, to close whatever it still opens.
asio::awaitable<Result<swarm::ConnectionInfo>> AutoNat::dial_back(PeerId peer, std::vector<Multiaddr> addrs) {
  auto state = std::make_shared<DialBackState>(swarm_->get_executor());
  state->signal.expires_after(config_.dial_back_timeout);
  spawn_detached(swarm_->get_executor(), run_dial_back(swarm_, state, peer, std::move(addrs)), "autonat dial-back");
  co_await state->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->result) {
    // Nothing suspends between the check and this line, so on the swarm's strand the dial cannot
    // slip a result in between.
    state->abandoned = true;
    co_return make_error("dial-back timed out");
  }
  co_return std::move(*state->result);
}

}  // namespace vellumark::libp2p::autonat
