// Executor benchmarks, each against a baseline measured in the same run:
//  1. per-job overhead: 200 trivial jobs through run_executor + run_direct, against the
//     same python3 started 200 times on the same files by a plain spawn-and-wait loop;
//  2. output throughput: a job printing 500,000 lines, against the same program writing
//     into a pipe drained by a plain blocking reader.
// Prints times and ratios (executor / baseline for time; baseline / executor for throughput).
#include "worker/config.hpp"
#include "worker/executor/direct_runner.hpp"
#include "worker/executor/executor.hpp"
#include "worker/executor/queues.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vellumark::worker;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

vellumark::messages::JobAssignment make_job(int i, const std::string& code) {
  vellumark::messages::JobSpec spec;
  spec.job_id = fmt::format("bench{:03}-job", i);
  spec.code_bytes.assign(code.begin(), code.end());
  spec.max_duration_secs = 600;
  vellumark::messages::JobAssignment a;
  a.spec = std::move(spec);
  return a;
}

// Runs the jobs through the executor on a two-thread run time; returns seconds and bytes of output.
std::pair<double, std::size_t> through_executor(int jobs, const std::string& code) {
  asio::io_context io;
  auto jq = make_job_queue(io.get_executor());
  auto rq = make_result_queue(io.get_executor());
  std::size_t bytes = 0;
  int failures = 0;
  auto t0 = Clock::now();
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < jobs; ++i) co_await jq.sender.send(make_job(i, code));
        jq.sender.release();
      },
      asio::detached);
  // What start-up would hand the executor, from this process's environment.
  auto env = process_environment();
  ExecutorOptions options;
  options.temp_dir = system_temp_dir(find_variable(env, "TMPDIR"));
  options.child_environment = child_environment(env);
  asio::co_spawn(asio::make_strand(io),
                 run_executor(std::move(jq.receiver), std::move(rq.sender), run_direct, std::move(options)),
                 asio::detached);
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        while (auto o = co_await rq.receiver.receive()) {
          bytes += o->output.size();
          if (!o->success) ++failures;
        }
      },
      asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  double secs = seconds_since(t0);
  if (failures) fmt::print("  warning: {} jobs failed\n", failures);
  return {secs, bytes};
}

// The plain way: spawn python3 -u code.py in a directory, drain both pipes, wait.
std::size_t run_plain(const fs::path& dir) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string code = (dir / "code.py").string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-u"), code.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t bytes = 0;
  char buf[8192];
  for (int fd : {out[0], err[0]}) {
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  int st;
  ::waitpid(pid, &st, 0);
  return bytes;
}

double plain_runs(int runs, const std::string& code, std::size_t* bytes_out) {
  fs::path base = fs::temp_directory_path() / "vk-bench-plain";
  auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    // Same files as a job gets: a fresh directory with code.py, removed afterwards.
    fs::path dir = base / fmt::format("run{:03}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "code.py") << code;
    bytes += run_plain(dir);
    fs::remove_all(dir);
  }
  double secs = seconds_since(t0);
  fs::remove_all(base);
  if (bytes_out) *bytes_out = bytes;
  return secs;
}

std::string which_python() {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    fs::path cand = fs::path(dir.empty() ? "." : dir) / "python3";
    if (::access(cand.c_str(), X_OK) == 0) {
      std::error_code ec;
      auto real = fs::canonical(cand, ec);
      return cand.string() + (ec ? "" : " -> " + real.string());
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "(not found)";
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  int lines = argc > 2 ? std::atoi(argv[2]) : 500000;
  // The system interpreter first: a version-manager shim would dominate every figure.
  if (fs::exists("/usr/bin/python3")) {
    std::string path = std::string("/usr/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  fmt::print("python3: {}\n", which_python());

  // Baseline and executor alternate in rounds, so that load from elsewhere on the machine
  // falls on both alike.
  const std::string trivial = "pass\n";
  const int rounds = 4;
  plain_runs(5, trivial, nullptr);  // warm the page cache
  double plain = 0, exec = 0;
  for (int r = 0; r < rounds; ++r) {
    int n = jobs / rounds + (r < jobs % rounds ? 1 : 0);
    plain += plain_runs(n, trivial, nullptr);
    exec += through_executor(n, trivial).first;
  }
  fmt::print("per-job overhead: {} trivial jobs ({} alternating rounds)\n", jobs, rounds);
  fmt::print("  baseline (spawn + wait): {:.3f} s ({:.2f} ms/job)\n", plain, plain * 1000 / jobs);
  fmt::print("  executor (run_direct):   {:.3f} s ({:.2f} ms/job)\n", exec, exec * 1000 / jobs);
  fmt::print("  ratio executor/baseline: {:.3f} (goal <= 1.05)\n", exec / plain);

  // Best of three alternating runs each: the least disturbed measurement of both.
  const std::string chatty = fmt::format("for i in range({}):\n    print(i)\n", lines);
  double plain_out = 1e30, exec_out = 1e30;
  std::size_t plain_bytes = 0, out_bytes = 0;
  for (int r = 0; r < 3; ++r) {
    plain_out = std::min(plain_out, plain_runs(1, chatty, &plain_bytes));
    auto [t, b] = through_executor(1, chatty);
    exec_out = std::min(exec_out, t);
    out_bytes = b;
  }
  fmt::print("output throughput: one job printing {} lines (best of 3 alternating runs)\n", lines);
  fmt::print("  baseline (pipe + plain reader): {:.3f} s, {} bytes\n", plain_out, plain_bytes);
  fmt::print("  executor (run_direct):          {:.3f} s, {} bytes of output\n", exec_out, out_bytes);
  fmt::print("  throughput ratio executor/baseline: {:.3f} (goal >= 0.8)\n", plain_out / exec_out);
  return 0;
}
