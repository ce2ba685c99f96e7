#include "worker/executor/executor.hpp"

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "worker/executor/job_directory.hpp"
#include "worker/metrics/worker_metrics.hpp"
#include "worker/executor/output_collector.hpp"
#include "worker/executor/output_queue.hpp"
#include "worker/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

namespace vellumark::worker {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kInlineWriteBytes = 256 * 1024;
constexpr std::size_t kInlineRemoveEntries = 64;

std::string describe_failure(std::exception_ptr e) {
  auto text = exception_text(e);
  return text ? "runner task failed: " + *text : "runner task failed with an unknown exception";
}

// What preparing the directory produced; at most one of the two errors is set.
struct Prepared {
  std::optional<JobDirectory> dir;
  std::optional<std::string> dir_error;
  std::optional<std::string> code_error;
};

Prepared prepare_directory(const std::filesystem::path& temp_dir, const std::string& name, const messages::Bytes& code,
                           const messages::Bytes& reqs, const std::optional<JobAccount>& account,
                           const std::string& marker) {
  Prepared p;
  std::optional<uid_t> job_uid;
  if (account) job_uid = account->uid;
  auto dir = JobDirectory::create(temp_dir, name, job_uid, marker);
  if (!dir) {
    p.dir_error = dir.error().message();
    return p;
  }
  p.dir.emplace(std::move(*dir));
  if (auto w = p.dir->write_file("code.py", code); !w) {
    p.code_error = w.error().message();
    return p;
  }
  // A failed requirements write is not fatal: the runner still hears there are some.
  if (!reqs.empty()) (void)p.dir->write_file("requirements.txt", reqs);
  // The job may write into its own directory and nowhere else of the worker's. Handed over
  // only once the files are written, so the account never sees a half-made directory.
  if (account) {
    if (auto h = p.dir->hand_to(account->uid, account->gid); !h) {
      p.dir_error = h.error().message();
      p.dir->remove();
      p.dir.reset();
    }
  }
  return p;
}

// File work goes to the pool for blocking work, off the run time's threads.
template <class F>
auto on_blocking_pool(F f) -> asio::awaitable<decltype(f())> {
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); },
      asio::use_awaitable);
}

// nullopt: the job was ended by a stopping worker and has no outcome.
asio::awaitable<std::optional<JobOutcome>> run_job(messages::JobSpec spec, Runner runner,
                                                   const ExecutorOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  std::string job_id = spec.job_id;
  const std::uint64_t max_dur = effective_max_dur(spec.max_duration_secs);
  const std::uint64_t memory_mb = effective_memory_mb(spec.memory_limit_mb);
  VK_INFO(kTarget, "executing job", kv("job_id", job_id), kv("code_size", spec.code_bytes.size()),
          kv("req_size", spec.requirements_bytes.size()), kv("max_dur", max_dur), kv("memory_mb", memory_mb));

  if (spec.code_bytes.empty()) {
    VK_WARN(kTarget, "job has no code — marking failed", kv("job_id", job_id));
    co_return JobOutcome{job_id, "no code bytes in assignment", false};
  }

  if (options.pick_runner) {
    auto picking = options.pick_runner();
    RunnerChoice choice = co_await std::move(picking);
    if (choice.refusal) {
      VK_WARN(kTarget, "job refused", kv("job_id", job_id), kv("reason", *choice.refusal));
      co_return JobOutcome{job_id, *choice.refusal, false};
    }
    runner = std::move(choice.runner);
  }

  auto name = job_dir_name(job_id);
  if (!name) {
    VK_ERROR(kTarget, "failed to create job temp dir", kv("job_id", job_id), kv("err", name.error().message()));
    co_return JobOutcome{job_id, "temp dir error: " + name.error().message(), false};
  }
  const std::string marker = owner_marker_name(options.owner);
  // A few small writes cost less than two trips to the pool and back; larger files go there.
  // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
  Prepared prepared;
  if (spec.code_bytes.size() + spec.requirements_bytes.size() <= kInlineWriteBytes) {
    prepared =
        prepare_directory(options.temp_dir, *name, spec.code_bytes, spec.requirements_bytes, options.job_account, marker);
  } else {
    prepared = co_await on_blocking_pool([&] {
      return prepare_directory(options.temp_dir, *name, spec.code_bytes, spec.requirements_bytes, options.job_account,
                               marker);
    });
  }
  if (prepared.dir_error) {
    VK_ERROR(kTarget, "failed to create job temp dir", kv("job_id", job_id), kv("err", *prepared.dir_error));
    co_return JobOutcome{job_id, "temp dir error: " + *prepared.dir_error, false};
  }
  if (prepared.code_error) {
    // The directory stays: nothing ran in it yet, and the next job of that name reuses it.
    VK_ERROR(kTarget, "failed to write code.py", kv("job_id", job_id), kv("err", *prepared.code_error));
    co_return JobOutcome{job_id, "write code error: " + *prepared.code_error, false};
  }
  JobDirectory dir = std::move(*prepared.dir);

  OutputQueue output(ex, kOutputQueueCapacity, kMaxJobOutputBytes);
  RunRequest request;
  request.job_id = job_id;
  request.job_dir = dir.path();
  request.requirements_path = dir.path() / "requirements.txt";
  request.output = output.take_sender();
  request.max_dur = max_dur;
  request.memory_mb = memory_mb;
  request.has_requirements = !spec.requirements_bytes.empty();
  request.stop = options.stop;
  request.run_as = options.job_account;
  request.environment = options.child_environment;
  spec.code_bytes = {};
  spec.requirements_bytes = {};

  // The runner is a task of its own; its result comes back through a one-slot channel.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, RunResult)>;
  auto done = std::make_shared<Done>(ex, 1);
  asio::co_spawn(
      ex,
      [runner, request = std::move(request)]() mutable -> asio::awaitable<RunResult> {
        co_return co_await runner(std::move(request));
      },
      [done](std::exception_ptr e, RunResult r) {
        if (e) r = RunResult{false, "task join error: " + describe_failure(e)};
        done->try_send(boost::system::error_code{}, std::move(r));
      });

  OutputCollector collected(output.max_bytes());
  while (auto line = co_await output.receive()) collected.append(*line);
  if (auto d = output.dropped(); d.lines > 0) collected.append(truncation_note(d.lines, d.bytes, output.max_bytes()));

  auto [ec, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) result = RunResult{false, "task join error: " + ec.message()};

  const bool stopped = options.stop && options.stop->is_set();
  JobOutcome outcome;
  if (!stopped) {
    outcome = JobOutcome{job_id, std::move(collected).finish(result.success, result.error), result.success,
                         result.timed_out};
  }
  // A job directory usually holds a few files: removed here; a big tree goes to the pool.
  RemoveOutcome removed = dir.remove(kInlineRemoveEntries);
  if (!removed.complete) removed = co_await on_blocking_pool([&] { return dir.remove(); });
  if (removed.error) {
    // The result stands; the next job of this name removes what is left or takes another name.
    VK_WARN(kTarget, "failed to remove job directory", kv("job_id", job_id), kv("path", dir.path().string()),
            kv("err", *removed.error));
  }
  if (stopped) {
    VK_INFO(kTarget, "job ended by shutdown, no result sent", kv("job_id", job_id));
    co_return std::nullopt;
  }
  VK_INFO(kTarget, "job finished, sending result", kv("job_id", job_id), kv("success", outcome.success));
  co_return outcome;
}

}  // namespace

std::uint64_t effective_max_dur(std::uint64_t max_duration_secs) { return std::max(max_duration_secs, kMinMaxDurSecs); }

std::uint64_t effective_memory_mb(std::uint64_t memory_limit_mb) { return std::max(memory_limit_mb, kMinMemoryMb); }

std::string assemble_output(const std::vector<std::string>& lines, bool success, const std::string& error) {
  OutputCollector collected(kUnlimitedOutput);
  for (const auto& l : lines) collected.append(l);
  return std::move(collected).finish(success, error);
}

std::string truncation_note(std::uint64_t dropped_lines, std::uint64_t dropped_bytes, std::size_t limit) {
  return fmt::format("[output truncated: more than {} bytes printed; {} lines ({} bytes) dropped]", limit,
                     dropped_lines, dropped_bytes);
}

asio::awaitable<void> run_executor(JobReceiver jobs, ResultSender results, Runner runner, ExecutorOptions options) {
  auto stopping = [&] { return options.stop && options.stop->is_set(); };
  for (;;) {
    auto assignment = co_await jobs.receive();
    if (!assignment || stopping()) break;
    if (!assignment->spec) {
      VK_WARN(kTarget, "received JobAssignment without spec, skipping");
      continue;
    }
    metrics::worker_metrics().job_dequeued();
    std::string job_id = assignment->spec->job_id;
    const auto started = std::chrono::steady_clock::now();
    std::optional<JobOutcome> outcome;
    try {
      outcome = co_await run_job(std::move(*assignment->spec), runner, options);
    } catch (const std::exception& e) {
      // Still exactly one outcome for the job, whatever went wrong on the way.
      outcome = JobOutcome{job_id, std::string("internal error: ") + e.what(), false};
    }
    if (stopping()) break;
    const auto end = outcome->timed_out ? metrics::JobEnd::TimedOut
                     : outcome->success ? metrics::JobEnd::Succeeded
                                        : metrics::JobEnd::Failed;
    metrics::worker_metrics().job_finished(end, std::chrono::steady_clock::now() - started);
    co_await results.send(std::move(*outcome));  // a released receiver: the outcome is dropped
  }
  results.release();
}

}  // namespace vellumark::worker
