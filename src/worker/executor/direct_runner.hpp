// The direct runner: the job's code.py run by the machine's own python3 (no isolation),
// after a pip3 install of its requirements.
#pragma once

#include "worker/executor/run_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace vellumark::worker {

// The line sent when the time limit ends a job.
inline constexpr std::string_view kTimeoutLine = "\xE2\x9A\xA0\xEF\xB8\x8F Zaman a\xC5\x9F\xC4\xB1m\xC4\xB1";

// How long a pip3 install may take before it is killed (the job then goes on).
inline constexpr std::chrono::seconds kPipInstallTimeLimit{600};

// How long the standard-error reader may outlast the job's time limit before it stops
// waiting for a stream that a process outside the job's group keeps open.
inline constexpr std::chrono::seconds kStderrGrace{2};

// Uses job_id, job_dir, requirements_path, output, max_dur, has_requirements, stop and
// run_as (python3 and pip3 then run under that account, in the job directory).
// Runs on a strand of its own; releases the output sender by the time it returns.
boost::asio::awaitable<RunResult> run_direct(RunRequest request);

}  // namespace vellumark::worker
