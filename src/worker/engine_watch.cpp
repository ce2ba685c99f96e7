/*
 * Picks each job's runner from one remembered fact, whether the Docker daemon has answered. It
 * only turns from false to true: after one successful probe, later picks return the container
 * runner without probing.
 */
#include "worker/engine_watch.hpp"

#include "common/log.hpp"
#include "worker/docker/container_runner.hpp"
#include "worker/docker/probe.hpp"
#include "worker/leftovers.hpp"
#include "worker/log_target.hpp"

namespace vellumark::worker {

bool isolation_required(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "true");
}

EngineWatch::EngineWatch(Settings settings)
    : settings_(std::move(settings)), last_probe_(std::chrono::steady_clock::now()) {}

// The lambda holds its own copies of endpoint and owner, so the runner does not depend on this
// object's lifetime.
Runner EngineWatch::container_runner() const {
  return [endpoint = settings_.endpoint, owner = settings_.owner](RunRequest request) {
    return docker::run_in_container(std::move(request), docker::RunnerOptions{endpoint, {}, owner});
  };
}

boost::asio::awaitable<RunnerChoice> EngineWatch::pick() {
  const auto now = std::chrono::steady_clock::now();
  if (!settings_.available && now - last_probe_ >= settings_.reprobe_interval) {
    // Set before the probe, so a failed one also starts a new wait: at 10 s, a probe at 20 s rules
    // out another before 30 s.
    last_probe_ = now;
    VK_DEBUG(kTarget, "probing Docker daemon again", kv("endpoint", settings_.endpoint));
    auto probe = probe_docker(settings_.endpoint);
    if (co_await std::move(probe)) {
      settings_.available = true;
      VK_INFO(kTarget, "Docker daemon reachable — jobs will run in isolated containers");
      // Awaited before the choice is returned, so the cleanup is over when this job's container
      // starts.
      auto cleaning = remove_engine_leftovers_logged(settings_.endpoint, settings_.owner);
      co_await std::move(cleaning);
    }
  }
  if (settings_.available) co_return RunnerChoice{container_runner(), std::nullopt};
  if (settings_.require_isolation) co_return RunnerChoice{Runner{}, std::string(kNoIsolationRefusal)};
  co_return RunnerChoice{settings_.direct, std::nullopt};
}

}  // namespace vellumark::worker
