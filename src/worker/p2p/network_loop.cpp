#include "worker/p2p/network_loop.hpp"

#include "common/log.hpp"
#include "worker/metrics/worker_metrics.hpp"
#include "worker/p2p/event_handler.hpp"
#include "worker/p2p/master_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <random>

namespace vellumark::worker::p2p {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vellumark_worker::p2p::handler";

// What wakes the idle loop: a timer that never fires on its own is cancelled by whoever has
// something for the loop. Shared with the callbacks, which may outlive a loop iteration.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex), space(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool shutdown_requested = false;
  bool stopping = false;
  // A finished job taken from the result queue, waiting for its turn (at most one).
  std::optional<JobOutcome> result;
  bool results_ended = false;
  asio::steady_timer space;  // cancelled when `result` has been taken
  void wake() { timer.cancel(); }
};

// Moves finished jobs from the result queue into the one-entry slot, one at a time, so the
// loop can wait for them together with its other sources without losing any.
asio::awaitable<void> watch_results(std::shared_ptr<ResultReceiver> rx, std::shared_ptr<Wakeup> w) {
  while (!w->stopping) {
    while (w->result && !w->stopping) {
      co_await w->space.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (w->stopping) break;
    auto outcome = co_await rx->receive();
    if (!outcome) {
      if (rx->ended() || w->stopping) break;
      continue;
    }
    w->result = std::move(outcome);
    w->wake();
  }
  w->results_ended = true;
  w->wake();
}

// The operator's figures of what the network task holds, after each turn that may change them.
void record_figures(const NodeState& state) {
  auto& figures = metrics::worker_metrics();
  const auto& swarm = *state.host.swarm;
  figures.set_connections(metrics::Direction::Inbound, swarm.established(lp::swarm::Role::Listener));
  figures.set_connections(metrics::Direction::Outbound, swarm.established(lp::swarm::Role::Dialer));
  figures.set_connected_peers(swarm.connected_peers().size());
  figures.set_external_addresses(swarm.external_addresses().size());
  figures.set_master(state.master_peer_id.has_value(), state.registered);
  figures.set_reports_pending(state.requests.reports.size());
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
  VK_INFO(kTarget, "reconnecting to bootstrap");
  // Each dial opens a connection of its own: dialling again while one is open piles them up.
  if (bootstrap_link_open(state)) {
    VK_DEBUG(kTarget, "bootstrap connection still open — skipping reconnect dial");
    return;
  }
  if (auto r = state.host.swarm->dial(state.bootstrap_addr); !r) {
    VK_WARN(kTarget, "reconnect dial failed", kv("error", r.error().message()));
  }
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
  auto wakeup = std::make_shared<Wakeup>(ex);

  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return make_error("Ctrl+C handler failed: " + ec.message());
  signals.add(SIGTERM, ec);
  if (ec) co_return make_error("SIGTERM handler failed: " + ec.message());
  signals.async_wait([wakeup](boost::system::error_code e, int) {
    if (e) return;
    wakeup->shutdown_requested = true;
    wakeup->wake();
  });

  state.host.events.set_on_ready([wakeup] { wakeup->wake(); });
  auto results = std::make_shared<ResultReceiver>(std::move(state.result_rx));
  asio::co_spawn(ex, watch_results(results, wakeup), asio::detached);

  LoopTimers timers{Clock::now() + kFarFuture, Clock::now() + kFarFuture};
  Clock::time_point heartbeat_due = Clock::now();  // the first tick is immediate
  std::minstd_rand rng(std::random_device{}());

  enum Source { Network, Heartbeat, Finished, Refresh, Reconnect, ReportRetry, Shutdown, kSources };
  auto report_due = [&] { return next_report_due(state).value_or(Clock::time_point::max()); };
  auto ready = [&](int source, Clock::time_point now) {
    switch (source) {
      case Network: return state.host.events.size() > 0;
      case Heartbeat: return now >= heartbeat_due;
      case Finished: return wakeup->result.has_value();
      case Refresh: return now >= timers.rendezvous_refresh;
      case Reconnect: return now >= timers.reconnect;
      case ReportRetry: return now >= report_due();
      case Shutdown: return wakeup->shutdown_requested;
    }
    return false;
  };

  for (bool running = true; running;) {
    const auto now = Clock::now();
    const int start = static_cast<int>(rng() % kSources);
    int chosen = -1;
    for (int i = 0; i < kSources && chosen < 0; ++i) {
      if (ready((start + i) % kSources, now)) chosen = (start + i) % kSources;
    }

    switch (chosen) {
      case Network:
        if (auto event = state.host.events.try_receive()) handle_event(state, std::move(*event), timers);
        break;
      case Heartbeat:
        publish_heartbeat(state);
        heartbeat_due = Clock::now() + kHeartbeatPeriod;  // a late tick is not made up
        break;
      case Finished: {
        JobOutcome outcome = std::move(*wakeup->result);
        wakeup->result.reset();
        wakeup->space.cancel();
        deliver_result(state, std::move(outcome));
        break;
      }
      case Refresh:
        register_at_rendezvous(state);
        timers.rendezvous_refresh = Clock::now() + kRendezvousRefreshAfterFire;
        break;
      case Reconnect:
        reconnect_bootstrap(state);
        timers.reconnect = Clock::now() + kReconnectDelay;
        break;
      case ReportRetry:
        send_due_reports(state);
        break;
      case Shutdown:
        VK_INFO(kTarget, "shutdown signal — stopping worker P2P");
        running = false;
        break;
      default: {
        // Nothing ready: sleep until the earliest deadline or until something wakes us.
        record_figures(state);
        wakeup->timer.expires_at(std::min({heartbeat_due, timers.rendezvous_refresh, timers.reconnect, report_due()}));
        co_await wakeup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
    }
  }

  // Release everything: the host closes its connections, the executor sees both queues end.
  wakeup->stopping = true;
  wakeup->space.cancel();
  signals.cancel();
  state.host.events.set_on_ready(nullptr);
  results->close();
  state.job_tx.release();
  state.host.shutdown();
  co_return Result<void>{};
}

}  // namespace vellumark::worker::p2p
