// The job executor: takes assignments from the job queue one at a time, prepares each
// job's directory, hands the job to a runner, gathers what it printed, cleans up and
// puts exactly one JobOutcome per assignment with a spec on the result queue.
#pragma once

#include "worker/executor/job_account.hpp"
#include "worker/executor/job_directory.hpp"
#include "worker/process/latch.hpp"
#include "worker/executor/queues.hpp"
#include "worker/executor/run_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::worker {

// A runner: run_direct, run_in_container, or a stand-in in tests.
using Runner = std::function<boost::asio::awaitable<RunResult>(RunRequest)>;

// The runner for the next job, or why the job is refused (it then fails with that text
// and nothing of it runs).
struct RunnerChoice {
  Runner runner;
  std::optional<std::string> refusal;
};
using RunnerPicker = std::function<boost::asio::awaitable<RunnerChoice>()>;

inline constexpr std::uint64_t kMinMaxDurSecs = 10;
inline constexpr std::uint64_t kMinMemoryMb = 128;
// Output kept per job; the rest is dropped and a final line says so. Well below the
// 16 MiB frame that carries the outcome to the master.
inline constexpr std::size_t kMaxJobOutputBytes = 8 * 1024 * 1024;

std::uint64_t effective_max_dur(std::uint64_t max_duration_secs);
std::uint64_t effective_memory_mb(std::uint64_t memory_limit_mb);

// The outcome's text: the lines joined with "\n", followed by the error text on a line
// of its own when the job failed (the error alone when there are no lines).
std::string assemble_output(const std::vector<std::string>& lines, bool success, const std::string& error);

// The line that ends a job's output when the byte limit dropped some of it.
std::string truncation_note(std::uint64_t dropped_lines, std::uint64_t dropped_bytes, std::size_t limit);

// How long a stopping worker gives the running job to end and be cleaned up (process group
// killed, container and image removed, job directory removed) before it exits anyway.
inline constexpr std::chrono::seconds kJobStopLimit{10};

struct ExecutorOptions {
  // Set by the shutdown path: the running job is ended and cleaned up, its outcome is not
  // sent, and the executor takes no further job.
  std::shared_ptr<Latch> stop;
  // Direct jobs run under this account, which is given the job directory.
  std::optional<JobAccount> job_account;
  // Where job directories are made (system_temp_dir of start-up's TMPDIR).
  std::filesystem::path temp_dir = system_temp_dir(std::nullopt);
  // The environment of a direct job's processes ("NAME=VALUE", secrets removed).
  std::vector<std::string> child_environment;
  // The worker's peer id: named inside every job directory (owner_marker_name), so a later
  // start knows which leftovers are its own.
  std::string owner;
  // When set, asked before each job instead of using the executor's runner.
  RunnerPicker pick_runner;
};

// Runs until the job queue has ended (its sender released) and is drained, or until
// options.stop is set, then releases the result sender. Start it on a strand of its own.
boost::asio::awaitable<void> run_executor(JobReceiver jobs, ResultSender results, Runner runner,
                                          ExecutorOptions options = {});

}  // namespace vellumark::worker
