// Which runner a job gets. With an engine: containers. Without one: python3 directly, or,
// when isolation is required (WORKER_REQUIRE_ISOLATION), a refusal; either way the engine is
// probed again before a job, at most every kEngineReprobeInterval, and taken up once it
// answers (after what an earlier run left there is removed).
#pragma once

#include "worker/executor/executor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::worker {

inline constexpr std::chrono::seconds kEngineReprobeInterval{10};

// The refusal a job gets while isolation is required and no engine answers.
inline constexpr std::string_view kNoIsolationRefusal =
    "isolation required: no Docker daemon answers (WORKER_REQUIRE_ISOLATION is set)";

// WORKER_REQUIRE_ISOLATION's value: "1" or "true" require it.
bool isolation_required(const std::optional<std::string>& value);

class EngineWatch {
 public:
  struct Settings {
    std::string endpoint;       // select_endpoint of DOCKER_HOST
    std::string owner;          // the worker's peer id (labels of what the engine holds)
    bool available = false;     // the start-up probe's answer
    bool require_isolation = false;
    Runner direct;              // used while no engine answers and isolation is not required
    std::chrono::steady_clock::duration reprobe_interval = kEngineReprobeInterval;
  };
  explicit EngineWatch(Settings settings);

  // The executor's RunnerPicker. Call from one strand at a time.
  boost::asio::awaitable<RunnerChoice> pick();

  bool available() const { return settings_.available; }

 private:
  Runner container_runner() const;

  Settings settings_;
  std::chrono::steady_clock::time_point last_probe_;
};

}  // namespace vellumark::worker
