/*
 * Removes what an earlier run with the same owner left behind and prepares the worker process for
 * the jobs it will start. remove_leftovers goes through processes, directories and, if asked, the
 * container engine; remove_engine_leftovers_logged does the engine part alone.
 * reap_adopted_orphans returns at once unless orphans are being adopted, so
 * protect_worker_process, which asks for that, has to run before it.
 */
#include "worker/leftovers.hpp"

#include "common/log.hpp"
#include "worker/docker/leftovers.hpp"
#include "worker/executor/job_directory.hpp"
#include "worker/log_target.hpp"
#include "worker/process/strays.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellumark::worker {

std::string job_marker_entry(std::string_view owner) {
  return std::string(kJobMarkerVariable) + "=" + std::string(owner);
}

namespace {

void log_removed(std::size_t dirs, std::size_t processes, std::size_t containers, std::size_t images) {
  // A start that found nothing to remove leaves no log line.
  if (dirs + processes + containers + images == 0) return;
  VK_INFO(kTarget, "removed what an earlier run left", kv("job_dirs", dirs), kv("processes", processes),
          kv("containers", containers), kv("images", images));
}

}  // namespace

// `places` is taken by value so that it lives in the coroutine's frame and its strings stay valid
// across the await.
boost::asio::awaitable<void> remove_leftovers(LeftoverPlaces places) {
  // Without an owner there is nothing to tell this worker's leftovers by, so nothing is touched.
  if (places.owner.empty()) co_return;
  // Processes first: a job still running could write into its directory meanwhile.
  const std::size_t processes = kill_processes_marked(job_marker_entry(places.owner));
  auto dirs = remove_leftover_job_directories(places.temp_dir, owner_marker_name(places.owner), places.job_uid);
  // Failures are logged one by one and do not stop the later steps.
  for (const auto& e : dirs.errors) VK_WARN(kTarget, "failed to remove a leftover job directory", kv("err", e));
  // Stays default-constructed when no engine is in use, so the summary below can read its counts
  // in both cases.
  docker::EngineLeftovers engine;
  if (places.engine) {
    auto removing = docker::remove_engine_leftovers(places.endpoint, places.owner);
    engine = co_await std::move(removing);
    for (const auto& e : engine.errors) VK_WARN(kTarget, "failed to remove a leftover of the engine", kv("err", e));
  }
  log_removed(dirs.removed, processes, engine.containers, engine.images);
}

boost::asio::awaitable<void> remove_engine_leftovers_logged(std::string endpoint, std::string owner) {
  auto removing = docker::remove_engine_leftovers(std::move(endpoint), std::move(owner));
  auto engine = co_await std::move(removing);
  for (const auto& e : engine.errors) VK_WARN(kTarget, "failed to remove a leftover of the engine", kv("err", e));
  log_removed(0, 0, engine.containers, engine.images);
}

void protect_worker_process() {
#if defined(__linux__)
  const std::string score = std::to_string(kWorkerOomScoreAdj);
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  // The write is tried only on a valid descriptor, and a short write counts as a failure.
  bool lowered = fd >= 0 && ::write(fd, score.data(), score.size()) == static_cast<ssize_t>(score.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!lowered) {
    // Lowering needs CAP_SYS_RESOURCE; jobs still raise their own scores above ours.
    VK_DEBUG(kTarget, "cannot lower the worker's OOM score", kv("err", os_error_text(err)));
  }
  if (!adopt_orphans()) VK_DEBUG(kTarget, "cannot adopt the orphans of jobs", kv("err", os_error_text(errno)));
#endif
}

boost::asio::awaitable<void> reap_adopted_orphans() {
  if (!adopts_orphans()) co_return;
  // The set stays registered for the whole loop, so a SIGCHLD that arrives while reap_strays runs
  // is kept for the next wait.
  boost::asio::signal_set sigchld(co_await boost::asio::this_coro::executor, SIGCHLD);
  for (;;) {
    // as_tuple delivers a cancelled wait as an error code instead of an exception, and the loop
    // then ends quietly.
    auto [ec, sig] = co_await sigchld.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    reap_strays();
  }
}

}  // namespace vellumark::worker
