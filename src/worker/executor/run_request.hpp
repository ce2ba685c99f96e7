// What the executor hands a runner, and what a runner returns.
#pragma once

#include "worker/executor/output_queue.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vellumark::worker {

struct RunRequest {
  std::string job_id;
  std::filesystem::path job_dir;
  std::filesystem::path requirements_path;  // job_dir / "requirements.txt" (direct runner only)
  OutputSender output;                      // released by the runner when it returns
  std::uint64_t max_dur = 10;               // seconds, already clamped to >= 10
  std::uint64_t memory_mb = 128;            // MiB, already clamped to >= 128 (container runner only)
  bool has_requirements = false;
};

struct RunResult {
  bool success = false;
  std::string error;  // empty exactly when success is true
};

}  // namespace vellumark::worker
