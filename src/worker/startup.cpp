#include "worker/startup.hpp"

#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "worker/config.hpp"
#include "worker/docker/probe.hpp"
#include "worker/executor/direct_runner.hpp"
#include "worker/engine_watch.hpp"
#include "worker/executor/executor.hpp"
#include "worker/executor/job_account.hpp"
#include "worker/process/latch.hpp"
#include "worker/hardware/capabilities.hpp"
#include "worker/leftovers.hpp"
#include "worker/metrics/endpoint.hpp"
#include "worker/p2p/start.hpp"
#include "worker/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <memory>
#include <optional>

namespace vellumark::worker {

namespace asio = boost::asio;

namespace {

// WORKER_METRICS_ADDR: the opt-in Prometheus endpoint. Unset, nothing listens.
Result<std::shared_ptr<metrics::MetricsEndpoint>> start_metrics(asio::any_io_executor ex,
                                                                const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::shared_ptr<metrics::MetricsEndpoint>();
  auto ep = metrics::parse_metrics_addr(*text);
  if (!ep) return ep.error().context("WORKER_METRICS_ADDR");
  if (!ep->address().is_loopback()) {
    VK_WARN(kTarget, "metrics endpoint reachable from other machines — it shows what this worker does",
            kv("addr", *text));
  }
  auto endpoint = metrics::MetricsEndpoint::start(ex, *ep, metrics::worker_metrics());
  if (!endpoint) return endpoint.error().context("WORKER_METRICS_ADDR");
  VK_INFO(kTarget, "metrics endpoint listening", kv("addr", *text));
  return endpoint;
}

asio::awaitable<void> stop_executor(Latch& stop, Latch& ended) {
  using namespace asio::experimental::awaitable_operators;
  stop.set();
  asio::steady_timer limit(co_await asio::this_coro::executor, kJobStopLimit);
  auto waited = ended.wait();
  auto timed = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(waited) || std::move(timed));
  if (first.index() == 1) {
    VK_WARN(kTarget, "the running job was not cleaned up in time", kv("limit_secs", kJobStopLimit.count()));
  }
}

}  // namespace

asio::awaitable<Result<void>> run_worker(WorkerConfig config) {
  // 1. Logging (VELLUMARK_LOG, NO_COLOR: read here, at start-up, by the logging module itself).
  log::install(log::settings_from_environment());

  // 2. Configuration: every other setting, read by main (load_config) and handed down from here
  // as values.

  // 3.
  VK_INFO(kTarget, "worker node starting");
  log_effective_settings(config);

  // A job cannot take the worker down with it: the worker's OOM score is lowered, and what
  // jobs leave running is adopted (and reaped) by the worker, so it can be ended.
  protect_worker_process();
  asio::co_spawn(new_strand(co_await asio::this_coro::executor), reap_adopted_orphans(), asio::detached);

  // 4. Hardware description.
  auto detection = gpu::detect_capabilities(config.child_environment);
  auto capabilities = co_await std::move(detection);
  if (!capabilities) co_return capabilities.error();

  // 5.
  VK_INFO(kTarget, "capabilities detected", kv("gpus", capabilities->gpus.size()), kv("ram_mb", capabilities->ram_mb),
          kv("cpu_cores", capabilities->cpu ? capabilities->cpu->cores : 0u));

  // 6. Docker probe.
  const std::string docker_endpoint = config.docker_endpoint;
  const bool require_isolation = config.require_isolation;
  VK_INFO(kTarget, "probing Docker daemon", kv("endpoint", docker_endpoint), kv("timeout_secs", kProbeTimeout.count()));
  auto probe = probe_docker(docker_endpoint);
  const bool docker_available = co_await std::move(probe);
  if (docker_available) {
    VK_INFO(kTarget, "Docker daemon reachable — jobs will run in isolated containers");
  } else if (require_isolation) {
    VK_WARN(kTarget, "Docker daemon not reachable — jobs are refused until it answers (WORKER_REQUIRE_ISOLATION)");
  } else {
    VK_WARN(kTarget, "Docker daemon not reachable — falling back to direct python3 execution (no isolation)");
  }

  // The metrics endpoint, when asked for.
  auto metrics_endpoint = start_metrics(co_await asio::this_coro::executor, config.metrics_addr);
  if (!metrics_endpoint) co_return metrics_endpoint.error();

  // Direct jobs of a root worker run under an unprivileged account; otherwise they have
  // the worker's own rights, the node key file included.
  std::optional<JobAccount> job_account;
  if (!docker_available && !require_isolation) {
    auto account = resolve_job_account(config.job_user.c_str(), ::geteuid());
    if (!account) co_return account.error();
    job_account = std::move(*account);
    if (job_account) {
      VK_INFO(kTarget, "direct jobs run under an unprivileged account", kv("user", job_account->name),
              kv("uid", job_account->uid));
    } else {
      VK_WARN(kTarget, "direct jobs run with the worker's own rights — job code can read the node key file");
    }
  }

  ExecutorOptions executor_options;
  executor_options.stop = std::make_shared<Latch>();
  executor_options.job_account = job_account;
  executor_options.temp_dir = config.temp_dir;
  executor_options.child_environment = config.child_environment;

  // 7. The network task.
  auto p2p = co_await p2p::start_p2p(std::move(config), std::move(*capabilities));
  if (!p2p) co_return p2p.error();

  // What an earlier run left (it ended during a job) goes before the first job runs: its job
  // directories, the processes of its direct jobs, its containers and images.
  const std::string owner = p2p->peer_id;
  executor_options.owner = owner;
  executor_options.child_environment.push_back(job_marker_entry(owner));
  std::optional<uid_t> job_uid;
  if (job_account) job_uid = job_account->uid;
  auto cleaning = remove_leftovers(
      LeftoverPlaces{executor_options.temp_dir, owner, job_uid, docker_endpoint, docker_available});
  co_await std::move(cleaning);

  // 8. The executor, on a strand of its own; it is awaited only when the worker stops. The
  // engine watch picks each job's runner.
  auto watch = std::make_shared<EngineWatch>(
      EngineWatch::Settings{docker_endpoint, owner, docker_available, require_isolation, Runner(run_direct)});
  executor_options.pick_runner = [watch] { return watch->pick(); };
  Runner runner = Runner(run_direct);
  auto ex = co_await asio::this_coro::executor;
  auto stop = executor_options.stop;
  auto executor_ended = std::make_shared<Latch>();
  asio::co_spawn(new_strand(ex),
                 run_executor(std::move(p2p->jobs), std::move(p2p->results), std::move(runner),
                              std::move(executor_options)),
                 [executor_ended](std::exception_ptr) { executor_ended->set(); });

  // 9. Until the network task ends.
  auto done = p2p->task.wait();
  Result<void> outcome = co_await std::move(done);

  // 10. A running job is ended and cleaned up before the process exits, within a bound.
  co_await stop_executor(*stop, *executor_ended);
  co_return outcome;
}

}  // namespace vellumark::worker
