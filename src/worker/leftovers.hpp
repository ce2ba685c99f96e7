// What one run of the worker leaves for the next when it ends during a job (killed, or the
// machine lost power), and how the next start removes it: job directories (marked with the
// worker's peer id), processes of direct jobs (their environment names the worker), and the
// engine's containers and images (labelled with the peer id). Others' are never touched.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::worker {

// The variable every direct job's processes get, its value the worker's peer id; children
// inherit it, so what a job started is known as the job's after the worker is gone.
inline constexpr std::string_view kJobMarkerVariable = "VELLUMARK_JOB_OF";
std::string job_marker_entry(std::string_view owner);  // "VELLUMARK_JOB_OF=<owner>"

struct LeftoverPlaces {
  std::filesystem::path temp_dir;  // where job directories are made
  std::string owner;               // the worker's peer id
  std::optional<uid_t> job_uid;    // the job account, whose directories are ours too
  std::string endpoint;            // the engine's, when `engine` is true
  bool engine = false;
};

// Start-up, before the first job. One INFO line gives the counts when anything was removed;
// what could not be removed is a WARN each.
boost::asio::awaitable<void> remove_leftovers(LeftoverPlaces places);

// The engine's part alone, for an engine that answers only later.
boost::asio::awaitable<void> remove_engine_leftovers_logged(std::string endpoint, std::string owner);

// The worker's own protection: its OOM score lowered (kWorkerOomScoreAdj; DEBUG when not
// permitted) and, on Linux, the orphans of its jobs adopted and reaped.
inline constexpr int kWorkerOomScoreAdj = -500;
void protect_worker_process();

// Reaps adopted orphans as they end (on SIGCHLD), for the life of the run time.
boost::asio::awaitable<void> reap_adopted_orphans();

}  // namespace vellumark::worker
