#include "worker/startup.hpp"

#include "common/log.hpp"
#include "worker/config.hpp"
#include "worker/docker/probe.hpp"
#include "worker/gpu/capabilities.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace vellumark::worker {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "vellumark_worker";

// Stand-in for the network task's own shutdown handling: wait for SIGINT or SIGTERM.
asio::awaitable<Result<void>> wait_for_shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return make_error("Ctrl+C handler failed: " + ec.message());
  signals.add(SIGTERM, ec);
  if (ec) co_return make_error("SIGTERM handler failed: " + ec.message());
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  VK_INFO(kTarget, "shutdown signal — stopping worker");
  co_return Result<void>{};
}
}  // namespace

asio::awaitable<Result<void>> run_worker() {
  // 1. Logging.
  log::install(log::settings_from_environment());

  // 2. Configuration.
  auto config = load_config();
  if (!config) co_return config.error();

  // 3.
  VK_INFO(kTarget, "worker node starting");

  // 4. Hardware description.
  auto capabilities = co_await gpu::detect_capabilities();
  if (!capabilities) co_return capabilities.error();

  // 5.
  VK_INFO(kTarget, "capabilities detected", kv("gpus", capabilities->gpus.size()), kv("ram_mb", capabilities->ram_mb),
          kv("cpu_cores", capabilities->cpu ? capabilities->cpu->cores : 0u));

  // 6. Docker probe.
  const bool docker_available = co_await probe_docker();
  if (docker_available) {
    VK_INFO(kTarget, "Docker daemon reachable — jobs will run in isolated containers");
  } else {
    VK_WARN(kTarget, "Docker daemon not reachable — falling back to direct python3 execution (no isolation)");
  }
  (void)docker_available;  // handed to the executor once the network task gives it a job queue

  // Until the network task exists, the main task itself waits for the shutdown signal.
  co_return co_await wait_for_shutdown_signal();
}

}  // namespace vellumark::worker
