// Helpers for the executor tests: environment overrides and a driver that pushes assignments
// through run_executor.
#pragma once

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "common/messages/messages.hpp"
#include "worker/config.hpp"
#include "worker/executor/executor.hpp"
#include "worker/executor/queues.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vktest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using vellumark::messages::JobAssignment;
using vellumark::messages::JobSpec;
using vellumark::worker::JobOutcome;

using vellumark::testing::LogCapture;
using vellumark::testing::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline vellumark::messages::Bytes bytes(std::string_view s) { return vellumark::messages::Bytes(s.begin(), s.end()); }

inline JobAssignment job(std::string id, std::string_view code, std::string_view reqs = {}, std::uint64_t max_dur = 0,
                         std::uint64_t memory = 0) {
  JobSpec spec;
  spec.job_id = std::move(id);
  spec.code_bytes = bytes(code);
  spec.requirements_bytes = bytes(reqs);
  spec.max_duration_secs = max_dur;
  spec.memory_limit_mb = memory;
  JobAssignment a;
  a.spec = std::move(spec);
  a.master_peer_id = "master";
  return a;
}

// The children's environment as start-up would make it from this process's.
inline std::vector<std::string> startup_environment() {
  return vellumark::worker::child_environment(vellumark::worker::process_environment());
}

// Executor options with the job directories under `temp_dir` (start-up takes it from TMPDIR).
inline vellumark::worker::ExecutorOptions in_temp_dir(const fs::path& temp_dir) {
  vellumark::worker::ExecutorOptions options;
  options.temp_dir = temp_dir;
  return options;
}

struct ExecutorRun {
  std::vector<JobOutcome> outcomes;
  bool executor_ended = false;
};

// Queues the assignments, releases the job sender and runs the executor to its end on a
// two-thread io_context. With drop_results the result receiver is released first.
inline ExecutorRun run_jobs(std::vector<JobAssignment> jobs, vellumark::worker::Runner runner,
                            vellumark::worker::ExecutorOptions options, bool drop_results = false) {
  using namespace vellumark::worker;
  asio::io_context io;
  ExecutorRun run;
  auto jq = make_job_queue(io.get_executor());
  auto rq = make_result_queue(io.get_executor());
  for (auto& j : jobs) {
    if (!jq.sender.try_send(std::move(j))) ADD_FAILURE() << "job queue refused a job";
  }
  jq.sender.release();
  if (drop_results) rq.receiver.close();
  asio::co_spawn(asio::make_strand(io), run_executor(std::move(jq.receiver), std::move(rq.sender), std::move(runner), std::move(options)),
                 [&](std::exception_ptr e) {
                   if (e) ADD_FAILURE() << "executor threw";
                   run.executor_ended = true;
                 });
  if (!drop_results) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          while (auto o = co_await rq.receiver.receive()) run.outcomes.push_back(std::move(*o));
        },
        asio::detached);
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  return run;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view content, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// True once `pid` is no longer running (gone, or a zombie waiting for its reaper). A SIGKILL
// sent to a process group lands asynchronously, so poll briefly instead of looking once.
inline bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    if (stat_file) stat_file >> id >> comm >> state;
    if (state.empty() || state == "Z" || state == "X") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vktest
