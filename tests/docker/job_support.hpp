// Running one job through the container runner in a test: a temporary job directory, an
// io_context, the output queue drained while the runner works.
#pragma once

#include "../support/temp_dir.hpp"
#include "worker/docker/container_runner.hpp"
#include "worker/executor/output_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumark::worker::docker::testing {

using vellumark::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Eight lower-case hex digits followed by a suffix: a job id whose image tag is valid.
inline std::string fresh_job_id() {
  static std::mt19937_64 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) id.push_back(kHex[rng() % 16]);
  return id + "-test-job";
}

struct JobSpecForTest {
  std::string code;
  std::optional<std::string> requirements;
  std::uint64_t max_dur = 10;
  std::uint64_t memory_mb = 128;
  std::string job_id = fresh_job_id();
};

struct JobRun {
  RunResult result;
  std::vector<std::string> lines;
  bool sender_released = false;  // the queue ended, so the runner let go of every sender
};

// Writes code.py (and requirements.txt) into `dir` and runs the job to its end.
inline JobRun run_job(const std::filesystem::path& dir, const JobSpecForTest& spec, RunnerOptions options) {
  write_file(dir / "code.py", spec.code);
  if (spec.requirements) write_file(dir / "requirements.txt", *spec.requirements);

  boost::asio::io_context io;
  OutputQueue queue(io.get_executor());
  RunRequest req;
  req.job_id = spec.job_id;
  req.job_dir = dir;
  req.requirements_path = dir / "requirements.txt";
  req.output = queue.take_sender();
  req.max_dur = spec.max_dur;
  req.memory_mb = spec.memory_mb;
  req.has_requirements = spec.requirements.has_value();

  JobRun run;
  std::optional<RunResult> result;
  boost::asio::co_spawn(io, run_in_container(std::move(req), std::move(options)),
                        [&](std::exception_ptr ep, RunResult r) {
                          if (ep) std::rethrow_exception(ep);
                          result = std::move(r);
                        });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto line = co_await queue.receive()) run.lines.push_back(std::move(*line));
        run.sender_released = true;
      },
      boost::asio::detached);
  io.run();
  if (!result) throw std::runtime_error("runner did not finish");
  run.result = std::move(*result);
  return run;
}

}  // namespace vellumark::worker::docker::testing
