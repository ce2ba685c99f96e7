// The direct runner: the job's code.py run by the machine's own python3 (no isolation),
// after a pip3 install of its requirements.
#pragma once

#include "worker/executor/run_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vellumark::worker {

// The line sent when the time limit ends a job.
inline constexpr std::string_view kTimeoutLine = "\xE2\x9A\xA0\xEF\xB8\x8F Zaman a\xC5\x9F\xC4\xB1m\xC4\xB1";

// How long a pip3 install may take before it is killed (the job then goes on).
inline constexpr std::chrono::seconds kPipInstallTimeLimit{600};

// How long the standard-error reader may outlast the job's time limit before it stops
// waiting for a stream that a process outside the job's group keeps open.
inline constexpr std::chrono::seconds kStderrGrace{2};

// What a job's processes get: the kernel's first choice when memory runs out, so the worker
// is not; the worker itself lowers its own score at start (kWorkerOomScoreAdj).
inline constexpr int kJobOomScoreAdj = 1000;

// How long the job's output may go on after its program has ended and what it left running
// has been ended: a stream held open by a process out of reach ends then.
inline constexpr std::chrono::seconds kOutputDrainGrace{2};

// The data segment a direct job's python3 may use: memory_mb MiB (RLIMIT_DATA on the
// process; its children get the same bound each). Saturates instead of wrapping.
std::uint64_t direct_data_limit_bytes(std::uint64_t memory_mb);

// Uses job_id, job_dir, requirements_path, output, max_dur, memory_mb, has_requirements, stop
// and run_as (python3 and pip3 then run under that account, in the job directory).
// Runs on a strand of its own; releases the output sender by the time it returns.
boost::asio::awaitable<RunResult> run_direct(RunRequest request);

}  // namespace vellumark::worker
