// What the executor hands a runner, and what a runner returns.
#pragma once

#include "worker/executor/job_account.hpp"
#include "worker/process/latch.hpp"
#include "worker/executor/output_queue.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker {

struct RunRequest {
  std::string job_id;
  std::filesystem::path job_dir;
  std::filesystem::path requirements_path;  // job_dir / "requirements.txt" (direct runner only)
  OutputSender output;                      // released by the runner when it returns
  std::uint64_t max_dur = 10;               // seconds, already clamped to >= 10
  std::uint64_t memory_mb = 128;            // MiB, already clamped to >= 128 (container runner only)
  bool has_requirements = false;
  // Set when the worker stops: the runner ends the job at once and removes what it made.
  std::shared_ptr<Latch> stop;
  // The account a direct job runs under (the worker's own when unset).
  std::optional<JobAccount> run_as;
  // The environment of the direct runner's children ("NAME=VALUE", secrets removed).
  std::vector<std::string> environment;
};

// A runner's error for a job that a stopping worker ended (never reported).
inline constexpr std::string_view kStoppedError = "stopped: the worker is shutting down";

struct RunResult {
  bool success = false;
  std::string error;       // empty exactly when success is true
  bool timed_out = false;  // ended at its time limit
};

}  // namespace vellumark::worker
