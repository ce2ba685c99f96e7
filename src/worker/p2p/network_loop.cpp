#include "worker/p2p/network_loop.hpp"

#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "worker/metrics/worker_metrics.hpp"
#include "worker/p2p/event_handler.hpp"
#include "worker/p2p/master_session.hpp"
#include "worker/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>

namespace vellumark::worker::p2p {

namespace asio = boost::asio;

namespace {

// The operator's figures of what the network task holds, after each turn that may change them.
void record_figures(const NodeState& state) {
  auto& figures = metrics::worker_metrics();
  const auto& swarm = *state.host.swarm;
  figures.set_connections(metrics::Direction::Inbound, swarm.established(lp::swarm::Role::Listener));
  figures.set_connections(metrics::Direction::Outbound, swarm.established(lp::swarm::Role::Dialer));
  figures.set_connected_peers(swarm.connected_peers().size());
  figures.set_external_addresses(swarm.external_addresses().size());
  figures.set_master(state.master_link.connected(), state.master_link.registered());
  figures.set_reports_pending(state.master_link.reports_waiting());
}

void publish_heartbeat(NodeState& state) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state.started_at).count();
  messages::Envelope env{heartbeat_message(state.local_peer_id, elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed))};
  auto published = state.host.behaviour.gossipsub->publish(state.heartbeat_topic, protobuf::encode(env));
  if (published) {
    metrics::worker_metrics().heartbeat_published();
    VK_DEBUG(kTarget, "heartbeat published");
  } else if (published.error() == lp::gossipsub::PublishError::InsufficientPeers) {
    VK_TRACE(kTarget, "heartbeat skipped — no gossipsub peers yet");
  } else {
    VK_WARN(kTarget, "heartbeat publish failed", kv("error", lp::gossipsub::to_string(published.error())));
  }
}

void reconnect_bootstrap(NodeState& state) {
  // Each dial opens a connection of its own: dialling again while one is open piles them up.
  if (bootstrap_link_open(state)) {
    VK_DEBUG(kTarget, "bootstrap connection still open — skipping reconnect dial");
    return;
  }
  // A master at the bootstrap's address: the master link's dial under way is this dial too.
  const bool master_too = is_master_address(state, state.bootstrap_addr);
  if (master_too && state.master_link.dial_under_way(Clock::now())) {
    VK_DEBUG(kTarget, "master dial under way at the bootstrap address — skipping reconnect dial");
    return;
  }
  VK_INFO(kTarget, "reconnecting to bootstrap");
  if (auto r = state.host.swarm->dial(state.bootstrap_addr); !r) {
    VK_WARN(kTarget, "reconnect dial failed", kv("error", r.error().message()));
  } else if (master_too) {
    state.master_link.dialled(Clock::now());
  }
}

// The loop's view of its sources: the state, the one-shot deadlines the event handling moves,
// and a timer following each deadline.
struct Loop {
  Loop(NodeState& s, const asio::any_io_executor& ex)
      : state(s),
        deadlines{Clock::now() + kFarFuture, Clock::now() + kFarFuture},
        refresh(ex, deadlines.rendezvous_refresh),
        reconnect(ex, deadlines.reconnect),
        master(ex, s.master_link.next_due().value_or(Clock::time_point::max())),
        trim(ex, Clock::time_point::max()),
        relay(ex, Clock::time_point::max()) {}

  NodeState& state;
  bool stopped = false;  // the shutdown signal came: a wait that ended meanwhile serves nothing
  LoopTimers deadlines;
  asio::steady_timer refresh;
  asio::steady_timer reconnect;
  asio::steady_timer master;   // the master link's next redial, registration retry or report resend
  asio::steady_timer trim;     // the allocator's trim after connections closed
  asio::steady_timer relay;    // a relay reservation's back-off ending

  // After every served item: the timers follow the deadlines it moved (moving a timer restarts
  // its source's wait), and the figures are recorded once no event is waiting.
  void end_turn() {
    follow(refresh, deadlines.rendezvous_refresh);
    follow(reconnect, deadlines.reconnect);
    follow(master, state.master_link.next_due().value_or(Clock::time_point::max()));
    state.allocator_trim.connections(state.host.swarm->connection_count(), Clock::now());
    follow(trim, state.allocator_trim.next_due().value_or(Clock::time_point::max()));
    // Whatever the turn changed (status, bootstrap, a reservation's outcome), the relay follows.
    apply_relay_policy(state);
    follow(relay, state.relay_policy.next_due().value_or(Clock::time_point::max()));
    if (state.host.events.size() == 0) record_figures(state);
  }

  static void follow(asio::steady_timer& timer, Clock::time_point due) {
    if (timer.expiry() != due) timer.expires_at(due);
  }
};

// Sends this source to the back of the strand's queue. The strand runs its handlers in order,
// so every other source that is ready is served before this one serves again: a source that
// always has work (a flood of events) cannot starve the others.
asio::awaitable<void> next_turn() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Each source below runs on the network strand and serves one item per turn. A source ends by
// the cancellation the shutdown sends (its next wait throws), or, when its wait had already
// ended, by seeing `stopped`.

asio::awaitable<void> serve_events(Loop& loop) {
  auto& events = loop.state.host.events;
  for (;;) {
    auto next = events.receive();  // returns at once while events wait
    auto event = co_await std::move(next);
    if (!event || loop.stopped) co_return;  // closed, which only the host's shutdown does
    handle_event(loop.state, std::move(*event), loop.deadlines);
    loop.end_turn();
    co_await next_turn();
  }
}

// A finished job's report goes out at once and its file is written meanwhile, on the pool for
// blocking work (an fsync takes a while), while the other sources go on. The file is there for
// a report that has to wait (a master away, a lost answer): a crash before the write ends
// loses no more than a crash just before the job ended would. One write at a time: the next
// outcome waits for it, so a slow disk holds back the results, not the memory.
asio::awaitable<void> serve_results(Loop& loop) {
  auto& results = loop.state.result_rx;
  auto& files = loop.state.report_files;
  while (!results.ended()) {
    auto next = results.receive();  // returns at once while outcomes wait
    auto outcome = co_await std::move(next);
    if (loop.stopped) co_return;
    if (!outcome) continue;  // the end, or a cancelled wait (the next wait ends this source)
    std::optional<ReportOutbox::FileKey> file;
    std::vector<std::uint8_t> content;
    const std::string job_id = outcome->job_id;
    if (files.store && report_fits_frame(*outcome)) {
      file = files.store->next_key();
      content = encode_report_file(*outcome);
      files.being_written = file;
    }
    deliver_result(loop.state, std::move(*outcome), file);
    loop.end_turn();
    if (file) {
      auto op = asio::co_spawn(
          blocking_pool().get_executor(),
          [dir = files.store->dir(), key = *file, &content]() -> asio::awaitable<Result<void>> {
            co_return ReportStore::write(dir, key, content);
          },
          asio::use_awaitable);
      const auto written = co_await std::move(op);
      report_file_written(files, written, job_id);
      // Stopping: a written file is sent by the next start.
      if (loop.stopped) co_return;
    }
    co_await next_turn();
  }
  // The executor released its end: the other sources go on without this one.
}

asio::awaitable<void> serve_heartbeat(Loop& loop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {  // the first tick is immediate
    publish_heartbeat(loop.state);
    loop.end_turn();
    tick.expires_after(kHeartbeatPeriod);  // a late tick is not made up
    co_await tick.async_wait(asio::use_awaitable);
    if (loop.stopped) co_return;
  }
}

// A one-shot deadline's source: `fire` re-arms the deadline (or empties it).
asio::awaitable<void> serve_deadline(Loop& loop, asio::steady_timer& timer, void (*fire)(Loop&)) {
  for (;;) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (loop.stopped) co_return;
    // Moved meanwhile, possibly after the expiry was already on its way: wait for the new one.
    if (ec || timer.expiry() > Clock::now()) continue;
    fire(loop);
    loop.end_turn();
  }
}

void fire_refresh(Loop& loop) {
  register_at_rendezvous(loop.state);
  loop.deadlines.rendezvous_refresh = Clock::now() + kRendezvousRefreshAfterFire;
}

void fire_reconnect(Loop& loop) {
  reconnect_bootstrap(loop.state);
  loop.deadlines.reconnect = Clock::now() + kReconnectDelay;
}

// The master link asks for a dial of the master (the first, or a redial after a loss), another
// registration attempt or the reports that are due.
void fire_master_link(Loop& loop) {
  auto& state = loop.state;
  const auto due = state.master_link.take_due(Clock::now());
  const auto& master = state.master_link.master();
  // A connection that is open but not identified yet needs no second one.
  if (due.dial && !(master && state.host.swarm->is_connected(*master))) {
    if (auto addr = master_addr_to_dial(state)) {
      if (auto r = state.host.swarm->dial(*addr); r) {
        state.master_link.dialled(Clock::now());
        VK_INFO(kTarget, master ? "redialling master" : "dialing master", kv("addr", *addr));
      } else {
        VK_WARN(kTarget, "failed to dial master directly", kv("error", r.error().message()));
      }
    }
  }
  if (due.register_ && master) {
    VK_INFO(kTarget, "retrying RegisterWorker", kv("peer_id", *master));
    register_with_master(state, *master);
  }
  if (due.reports) send_due_reports(state);
}

void fire_relay(Loop&) {}  // end_turn applies the policy

void fire_allocator_trim(Loop& loop) {
  if (loop.state.allocator_trim.take_due(Clock::now())) trim_allocator();
}

asio::awaitable<void> wait_for_shutdown(Loop& loop, asio::signal_set& signals) {
  for (;;) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
  }
  VK_INFO(kTarget, "shutdown signal — stopping worker P2P");
  loop.stopped = true;
}
}  // namespace

float uptime_percent(std::uint64_t elapsed_secs) {
  float percent = static_cast<float>(elapsed_secs) / 86400.0f * 100.0f;
  return std::min(percent, 100.0f);
}

messages::HeartBeat heartbeat_message(const PeerId& local, std::uint64_t elapsed_secs) {
  messages::HeartBeat hb;
  hb.peer_id = local.to_string();
  hb.uptime_percent = uptime_percent(elapsed_secs);
  hb.is_busy = false;
  hb.jobs_completed = 0;
  return hb;
}

asio::awaitable<Result<void>> run_network_loop(NodeState state) {
  auto ex = co_await asio::this_coro::executor;

  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return make_error("Ctrl+C handler failed: " + ec.message());
  signals.add(SIGTERM, ec);
  if (ec) co_return make_error("SIGTERM handler failed: " + ec.message());

  // A configured master is dialled from the start, whether or not the bootstrap answers.
  state.master_link.start(Clock::now());
  {
    using namespace asio::experimental::awaitable_operators;
    Loop loop(state, ex);
    // Every source but the signals ends only by the shutdown's cancellation (the result queue
    // may end earlier: then the others go on without it).
    auto sources = wait_for_shutdown(loop, signals) ||
                   (serve_events(loop) && serve_heartbeat(loop) && serve_results(loop) &&
                    serve_deadline(loop, loop.refresh, &fire_refresh) &&
                    serve_deadline(loop, loop.reconnect, &fire_reconnect) &&
                    serve_deadline(loop, loop.master, &fire_master_link) &&
                    serve_deadline(loop, loop.trim, &fire_allocator_trim) &&
                    serve_deadline(loop, loop.relay, &fire_relay));
    co_await std::move(sources);
  }

  // Release everything: the host closes its connections, the executor sees both queues end.
  signals.cancel();
  state.result_rx.close();
  state.job_tx.release();
  state.host.shutdown();
  co_return Result<void>{};
}

}  // namespace vellumark::worker::p2p
