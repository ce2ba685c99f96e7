#include "worker/executor/direct_runner.hpp"

#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "common/utf8.hpp"
#include "worker/process/child_process.hpp"
#include "worker/process/strays.hpp"
#include "worker/executor/deadline.hpp"
#include "worker/executor/line_forwarder.hpp"
#include "worker/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <memory>
#include <optional>

namespace vellumark::worker {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> install_requirements(const RunRequest& req) {
  VK_INFO(kTarget, "installing requirements via pip3", kv("job_id", req.job_id));
  SpawnOptions pip;
  pip.program = "pip3";
  pip.environment = req.environment;
  // The path goes as its bytes: argv takes any bytes, and a stand-in name would make
  // pip read a different file from the worker's own directory.
  pip.args = {"install", "-q", "-r", req.requirements_path.string()};
  pip.stdin_mode = StdinMode::Null;
  pip.die_with_worker = true;
  pip.oom_score_adj = kJobOomScoreAdj;
  if (req.run_as) {
    // Under the job account pip works in the job directory, the one place of the
    // worker's that account may use (it need not reach it through the worker's tree).
    pip.run_as = RunAs{req.run_as->uid, req.run_as->gid};
    pip.cwd = req.job_dir;
    pip.args.back() = "requirements.txt";
  }
  auto run = co_await run_capture(std::move(pip), kPipInstallTimeLimit, 1024 * 1024, req.stop);
  // Whatever the install started and left running (a build helper, a daemon) goes with it.
  co_await end_strays();
  if (!run) {
    VK_WARN(kTarget, "pip3 not found — continuing without install", kv("job_id", req.job_id),
            kv("err", run.error().message()));
  } else if (run->stopped) {
    // The worker is stopping; the runner returns next.
  } else if (run->timed_out) {
    VK_WARN(kTarget, "pip install timed out (continuing)", kv("job_id", req.job_id),
            kv("timeout_secs", kPipInstallTimeLimit.count()));
  } else if (run->status != 0) {
    std::string err = utf8::lossy(run->err);
    VK_WARN(kTarget, "pip install had warnings (continuing)", kv("job_id", req.job_id), kv("stderr", trim(err)));
  } else {
    VK_INFO(kTarget, "requirements installed", kv("job_id", req.job_id));
  }
}

// The standard-error reader: its own task, its own copy of the sender. It outlives the
// job's time limit by a short grace at most, so a stream held open by a process that
// left the job's group cannot hold the executor.
asio::awaitable<void> forward_stderr(std::shared_ptr<LineForwarder> fwd,
                                     std::optional<std::chrono::steady_clock::time_point> stop_at) {
  asio::steady_timer guard(co_await asio::this_coro::executor);
  if (stop_at) {
    guard.expires_at(*stop_at);
    guard.async_wait([fwd](boost::system::error_code ec) {
      if (!ec) fwd->stop();
    });
  }
  co_await fwd->run();
  guard.cancel();
}

// What the deadline, the stop and the end of the program tell each other (one strand).
struct DirectWatch {
  bool timed_out = false;
  bool stopped = false;
  bool exited = false;  // the program has ended: the deadline no longer applies
  bool done = false;
};

// The job ends when its program ends: what it left running is ended then (its group when
// the program is reaped, the adopted rest here), and output still held open by something
// out of reach is cut after a short grace. The result is the program's.
asio::awaitable<Result<int>> wait_then_end(std::shared_ptr<ChildProcess> child, std::shared_ptr<DirectWatch> watch,
                                           asio::steady_timer& deadline, asio::steady_timer& drain,
                                           std::shared_ptr<LineForwarder> out_fwd,
                                           std::shared_ptr<LineForwarder> err_fwd) {
  Result<int> st = co_await child->wait();
  watch->exited = true;
  deadline.cancel();
  co_await end_strays();
  drain.expires_after(kOutputDrainGrace);
  drain.async_wait([out_fwd, err_fwd](boost::system::error_code ec) {
    if (ec) return;
    out_fwd->stop();
    err_fwd->stop();
  });
  co_return st;
}

asio::awaitable<RunResult> run_direct_on_strand(RunRequest req) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  OutputSender out = std::move(req.output);

  auto stopping = [&] { return req.stop && req.stop->is_set(); };
  if (req.has_requirements) co_await install_requirements(req);
  if (stopping()) co_return RunResult{false, std::string(kStoppedError)};

  auto code_path = req.job_dir / "code.py";
  VK_INFO(kTarget, "spawning python3 (no Docker — direct execution)", kv("job_id", req.job_id),
          kv("max_dur_secs", req.max_dur));

  SpawnOptions py;
  py.program = "python3";
  py.environment = req.environment;
  py.args = {"-u", code_path.string()};
  py.cwd = req.job_dir;
  // Not the worker's own standard input: the job leads its own process group, and a
  // read from a terminal there would stop it; an empty input is the safe equivalent.
  py.stdin_mode = StdinMode::Null;
  if (req.run_as) {
    // The child enters the job directory before it switches accounts, so the account needs
    // no way through the worker's directories: the code is named from there.
    // python3 makes the script path absolute before it opens it, so on Linux the name goes
    // through the working directory's /proc link, which needs no rights on its parents.
    py.run_as = RunAs{req.run_as->uid, req.run_as->gid};
#if defined(__linux__)
    py.args.back() = "/proc/self/cwd/code.py";
#else
    py.args.back() = "code.py";
#endif
  }
  py.die_with_worker = true;
  py.oom_score_adj = kJobOomScoreAdj;
  py.data_limit_bytes = direct_data_limit_bytes(req.memory_mb);
  auto spawned = ChildProcess::spawn(ex, py);
  if (!spawned) {
    VK_ERROR(kTarget, "python3 spawn failed", kv("job_id", req.job_id), kv("err", spawned.error().message()));
    co_return RunResult{false, "spawn error: " + spawned.error().message()};
  }
  std::shared_ptr<ChildProcess> child = *spawned;

  auto deadline = deadline_after(req.max_dur);

  auto err_fwd = std::make_shared<LineForwarder>(std::move(*child->take_stderr()), out, "[stderr] ");
  std::optional<std::chrono::steady_clock::time_point> stderr_stop;
  if (deadline && *deadline < std::chrono::steady_clock::time_point::max() - kStderrGrace) {
    stderr_stop = *deadline + kStderrGrace;
  }
  asio::co_spawn(ex, forward_stderr(err_fwd, stderr_stop), asio::detached);

  auto out_fwd = std::make_shared<LineForwarder>(std::move(*child->take_stdout()), out, "");

  auto watch = std::make_shared<DirectWatch>();
  asio::steady_timer timer(ex);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([watch, child, out_fwd, job_id = req.job_id, max_dur = req.max_dur](boost::system::error_code ec) {
      if (ec || watch->done || watch->exited) return;
      watch->timed_out = true;
      VK_WARN(kTarget, "job timed out", kv("job_id", job_id), kv("max_dur_secs", max_dur));
      child->kill();
      out_fwd->stop();
    });
  }

  // A stopping worker ends the job at once: the group is killed and both streams end.
  Latch::Registration on_stop;
  if (req.stop) {
    on_stop = req.stop->on_set(ex, [watch, child, out_fwd, err_fwd] {
      if (watch->done) return;
      watch->stopped = true;
      child->kill();
      out_fwd->stop();
      err_fwd->stop();
    });
  }

  asio::steady_timer drain(ex);
  auto ended = wait_then_end(child, watch, timer, drain, out_fwd, err_fwd);
  auto streamed = out_fwd->run();
  Result<int> status = co_await (std::move(streamed) && std::move(ended));
  watch->done = true;
  timer.cancel();
  drain.cancel();
  on_stop.reset();

  if (watch->stopped) {
    if (!child->reaped()) co_await child->wait();
    co_return RunResult{false, std::string(kStoppedError)};
  }

  if (watch->timed_out) {
    if (!child->reaped()) co_await child->wait();
    co_await out.send_status(std::string(kTimeoutLine));
    co_return RunResult{false, "timeout", true};
  }
  if (!status) {
    VK_ERROR(kTarget, "child.wait() failed", kv("job_id", req.job_id), kv("err", status.error().message()));
    co_return RunResult{false, "wait error: " + status.error().message()};
  }
  if (auto code = exit_code_of(*status)) {
    VK_INFO(kTarget, "python3 execution complete", kv("job_id", req.job_id), kv("exit_code", *code));
  } else {
    VK_INFO(kTarget, "python3 execution complete", kv("job_id", req.job_id));
  }
  if (*status == 0) co_return RunResult{true, ""};
  co_return RunResult{false, "python3 exited with status: " + describe_wait_status(*status)};
}

}  // namespace

std::uint64_t direct_data_limit_bytes(std::uint64_t memory_mb) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // RLIM_INFINITY is all ones; stay below it.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() - 1;
  return memory_mb > kLargest / kMiB ? kLargest : memory_mb * kMiB;
}

asio::awaitable<RunResult> run_direct(RunRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_direct_on_strand(std::move(request)), asio::use_awaitable);
}

}  // namespace vellumark::worker
