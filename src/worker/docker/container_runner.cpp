#include "worker/docker/container_runner.hpp"

#include "common/exception_text.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "worker/docker/job_files.hpp"
#include "worker/docker/text.hpp"
#include "worker/executor/deadline.hpp"
#include "worker/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vellumark::worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace docker {
namespace {

constexpr const char* kTarget = "vellumark_worker";

RunResult failure(std::string error) { return RunResult{false, std::move(error)}; }

Result<void> write_whole_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(os_error_text(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return make_error(os_error_text(errno));
  return {};
}

asio::awaitable<Result<std::string>> build_context_task(fs::path dir) { co_return build_context(dir); }

// The engine objects a run has begun to make, by name: what a stopped run must remove.
struct Made {
  std::optional<std::string> image;
  std::optional<std::string> container;
};

// Step by step, strictly in order; every Docker object it creates is removed before it returns
// (except on a failed build, which leaves nothing of ours behind to remove).
asio::awaitable<RunResult> run_steps(const RunRequest& req, const RunnerOptions& options, Made& made) {
  const std::string& job_id = req.job_id;

  if (auto w = write_whole_file(req.job_dir / "Dockerfile", dockerfile_text(req.has_requirements)); !w) {
    VK_ERROR(kTarget, "failed to write Dockerfile", kv("job_id", job_id), kv("err", w.error().chain()));
    co_return failure("Dockerfile write error: " + w.error().chain());
  }

  const std::string tag = image_tag(job_id);
  VK_INFO(kTarget, "building Docker image", kv("job_id", job_id), kv("tag", tag));

  // Reading files blocks: the archive is made on the blocking pool.
  // (Arguments of co_await expressions are kept in named variables: GCC 12 mishandles temporaries there.)
  auto context_task = build_context_task(req.job_dir);
  auto spawned = co_await asio::co_spawn(blocking_pool().get_executor(), std::move(context_task),
                                         asio::as_tuple(asio::use_awaitable));
  auto& [ep, context] = spawned;
  if (ep) co_return failure("tar task error: " + exception_text(ep).value_or("unknown failure"));
  if (!context) co_return failure("tar error: " + context.error().chain());

  auto ex = co_await asio::this_coro::executor;
  auto client = DockerClient::create(ex, options.endpoint, options.client);
  if (!client) co_return failure("docker connect: " + client.error().chain());
  DockerClient& docker = *client;

  std::optional<std::string> build_error;
  DockerClient::BuildRecordHandler on_record = [&](const BuildRecord& rec) {
    if (rec.stream) VK_DEBUG(kTarget, "docker build", kv("job_id", job_id), kv("output", trim_end(*rec.stream)));
    if (rec.error) {
      build_error = *rec.error;
      return false;
    }
    return true;
  };
  made.image = tag;
  auto built = co_await docker.build_image(std::move(*context), tag, std::move(on_record), options.owner);
  if (build_error) {
    // The daemon's message ends with a line break; a log event stays on one line.
    VK_ERROR(kTarget, "docker build failed", kv("job_id", job_id), kv("docker_err", trim_end(*build_error)));
    co_return failure("docker build error: " + *build_error);
  }
  // A build cut off at its bounds may still be finished by the engine; its labelled image is
  // removed by the next job of this name (same tag) or the next start.
  if (!built) co_return failure("build stream error: " + built.error().chain());
  VK_INFO(kTarget, "Docker image built", kv("job_id", job_id));

  const fs::path output_dir = req.job_dir / "output";
  std::error_code ignored;
  fs::create_directories(output_dir, ignored);

  const std::string name = container_name(job_id);
  const auto config = container_config(tag, req.memory_mb, output_dir, options.owner);
  made.container = name;
  auto id = co_await docker.create_container(name, config);
  if (!id && !options.owner.empty()) {
    // A container of that name left by an earlier run of this worker (stopped mid-job) is
    // ours to remove; one that is not ours stays, and the job fails as it would have.
    auto stale = co_await docker.find_container(name);
    if (stale && stale->exists && stale->owner == options.owner) {
      VK_INFO(kTarget, "removing a stale container of an earlier run", kv("job_id", job_id), kv("container", name));
      (void)co_await docker.remove_container(name);
      id = co_await docker.create_container(name, config);
    }
  }
  if (!id) {
    (void)co_await docker.remove_image(tag);
    co_return failure("create container: " + id.error().chain());
  }
  VK_INFO(kTarget, "container created", kv("job_id", job_id), kv("container_id", *id));

  if (auto started = co_await docker.start_container(*id); !started) {
    (void)co_await docker.remove_container(*id);
    (void)co_await docker.remove_image(tag);
    co_return failure("start container: " + started.error().chain());
  }
  VK_INFO(kTarget, "container started", kv("job_id", job_id));

  RunResult result;
  auto waited = co_await docker.wait_container(*id, deadline_after(req.max_dur));
  if (!waited) {
    result = failure(waited.error().chain());
  } else if (waited->kind == WaitOutcome::Kind::Exited) {
    VK_INFO(kTarget, "container exited", kv("job_id", job_id), kv("exit_code", waited->status_code));
    result = waited->status_code == 0 ? RunResult{true, {}}
                                      : failure("container exited with code " + std::to_string(waited->status_code));
  } else if (waited->kind == WaitOutcome::Kind::DeadlinePassed) {
    VK_WARN(kTarget, "job timed out — killing container", kv("job_id", job_id), kv("max_dur_secs", req.max_dur));
    (void)co_await docker.kill_container(*id);
    result = failure("job timed out after " + std::to_string(req.max_dur) + "s");
    result.timed_out = true;
  } else {
    result = failure("wait stream ended unexpectedly");
  }

  // Whatever happened above, the lines the container printed are still worth having.
  DockerClient::LogItemHandler forward = [&out = req.output](std::string item) -> asio::awaitable<void> {
    std::string text = utf8::lossy(item);
    std::string line(trim(text));
    if (!line.empty()) (void)co_await out.send(std::move(line));
  };
  (void)co_await docker.container_logs(*id, std::move(forward));

  (void)co_await docker.remove_container(*id);
  (void)co_await docker.remove_image(tag);
  VK_INFO(kTarget, "Docker job complete, container removed", kv("job_id", job_id), kv("success", result.success));
  co_return result;
}

// After a stop: the container (killed by the forced removal) and the image, whatever state
// the run was in. Results are ignored; the shutdown path bounds how long this may take.
asio::awaitable<void> remove_made(const Made& made, const RunnerOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto client = DockerClient::create(ex, options.endpoint, options.client);
  if (!client) co_return;
  if (made.container) (void)co_await client->remove_container(*made.container);
  if (made.image) (void)co_await client->remove_image(*made.image);
}

}  // namespace

asio::awaitable<RunResult> run_in_container(RunRequest req, RunnerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  Made made;
  RunResult result;
  if (!req.stop) {
    result = co_await run_steps(req, options, made);
  } else if (req.stop->is_set()) {
    result = failure(std::string(kStoppedError));
  } else {
    // A stop cancels whatever request is in flight; then what was made is removed here.
    auto steps = run_steps(req, options, made);
    auto stopped = req.stop->wait();
    auto first = co_await (std::move(steps) || std::move(stopped));
    if (first.index() == 0) {
      result = std::move(std::get<0>(first));
    } else {
      VK_INFO(kTarget, "stopping container job", kv("job_id", req.job_id));
      co_await remove_made(made, options);
      result = failure(std::string(kStoppedError));
    }
  }
  req.output.release();
  co_return result;
}

}  // namespace docker

}  // namespace vellumark::worker
