// End-to-end figures of the real worker against the local master (tools/local-master),
// each next to a baseline measured in the same run:
//   (a) latency of a trivial job, master's request to its JobCompleted, against running the
//       same python3 directly;
//   (b) throughput of 200 trivial jobs kept queued, against 200 direct python3 runs;
//   (c) idle RSS of the worker against the js-libp2p node of the local master;
//   (d) a soak of 2,000 trivial jobs: the worker's RSS after 100, 500, 1000 and 2000.
// Nothing passes or fails on time; the goals are printed beside the figures.
#include "../../tests/worker_e2e/e2e_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>


using namespace vellumark::testing::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTrivialCode = "print('ok')";

// The python3 the worker's jobs get (its PATH), with the same small environment.
std::string worker_python() {
  std::string dirs = kWorkerPath;
  for (std::size_t from = 0; from <= dirs.size();) {
    auto colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string candidate = dir + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return "python3";
}

// python3 -c CODE with its output read through a pipe, as a runner would; milliseconds.
double run_python_directly() {
  static const std::string python = worker_python();
  static std::string path_env = std::string("PATH=") + kWorkerPath;
  static char* envp[] = {path_env.data(), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string prog = python, flag = "-c", code = kTrivialCode;
  char* argv[] = {prog.data(), flag.data(), code.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  char buf[256];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double number(const Event& e, const char* key) {
  const auto* v = e.if_contains(key);
  if (!v) return -1;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  return -1;
}

// Sends a batch and waits for its batch_done; nullopt on timeout.
std::optional<Event> run_batch(Master& master, int& batch, const std::string& file, int count, int window,
                               std::chrono::milliseconds timeout) {
  const int id = ++batch;
  master.command("jobs " + file + " " + std::to_string(count) + " " + std::to_string(window));
  return master.wait_for([id](const Event& e) { return str(e, "event") == "batch_done" && num(e, "batch") == id; },
                         timeout);
}

// Latencies (ms) of the job reports of one batch, by its job id suffix "-bN-".
std::vector<double> batch_latencies(Master& master, int batch) {
  std::vector<double> out;
  const std::string tag = "-b" + std::to_string(batch) + "-";
  for (const auto& e : master.all("job_completed")) {
    if (str(e, "job_id").find(tag) != std::string::npos) out.push_back(number(e, "latency_ms"));
  }
  return out;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main() {
  if (auto why = local_master_unavailable()) {
    std::printf("worker_e2e: skipped: %s\n", why->c_str());
    return 0;
  }
  TempDir files;
  const std::string trivial = files.write("trivial.py", std::string(kTrivialCode) + "\n").string();

  Master master({"--control"});
  if (!master.started()) {
    std::printf("worker_e2e: the local master did not start\n%s", master.transcript().c_str());
    return 1;
  }
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.auth_token = "bench-token";
  Worker worker(options);
  if (!master.wait_for("register_received")) {
    std::printf("worker_e2e: the worker did not register\n%s\n%s", master.transcript().c_str(),
                worker.stdout_text().c_str());
    return 1;
  }
  int batch = 0;

  // (c) idle memory, before any job: both processes settle first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto worker_idle = rss_kib(worker.pid()).value_or(0);
  const auto node_idle = rss_kib(master.pid()).value_or(0);

  // Warm both paths (page cache, python's own start-up files).
  for (int i = 0; i < 5; ++i) run_python_directly();
  run_batch(master, batch, trivial, 5, 1, kWait);

  // (a) latency, one job at a time, alternating with the direct runs so both see the same
  // load on the machine.
  constexpr int kLatencyRuns = 40;
  std::vector<double> direct, e2e;
  for (int i = 0; i < kLatencyRuns; ++i) {
    direct.push_back(run_python_directly());
    if (!run_batch(master, batch, trivial, 1, 1, std::chrono::minutes(1))) {
      std::printf("worker_e2e: a latency job was not reported\n");
      return 1;
    }
    for (double v : batch_latencies(master, batch)) e2e.push_back(v);
  }

  // (b) throughput: 200 jobs with up to 32 unreported (the worker's queue holds 32).
  constexpr int kThroughputJobs = 200;
  auto direct_start = Clock::now();
  for (int i = 0; i < kThroughputJobs; ++i) run_python_directly();
  const double direct_total_ms = std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count();
  auto flood = run_batch(master, batch, trivial, kThroughputJobs, 32, std::chrono::minutes(10));
  if (!flood || num(*flood, "succeeded") != kThroughputJobs) {
    std::printf("worker_e2e: throughput batch incomplete\n%s", master.transcript().c_str());
    return 1;
  }
  const double flood_ms = number(*flood, "elapsed_ms");

  const double direct_med = median(direct), e2e_med = median(e2e);
  std::printf("== (a) latency of a trivial job (%d runs, one at a time)\n", kLatencyRuns);
  std::printf("  python3 -c directly      median %8.2f ms   mean %8.2f ms\n", direct_med, mean(direct));
  std::printf("  worker, request->report  median %8.2f ms   mean %8.2f ms\n", e2e_med, mean(e2e));
  std::printf("  ratio (median) %.3f   added %.2f ms   (goal: ratio <= 1.1 and added < 5 ms)\n",
              e2e_med / direct_med, e2e_med - direct_med);

  const double direct_rate = kThroughputJobs / (direct_total_ms / 1000.0);
  const double e2e_rate = kThroughputJobs / (flood_ms / 1000.0);
  std::printf("== (b) throughput of %d trivial jobs (32 unreported at most)\n", kThroughputJobs);
  std::printf("  python3 -c back to back  %8.1f jobs/s  (%.0f ms)\n", direct_rate, direct_total_ms);
  std::printf("  worker                   %8.1f jobs/s  (%.0f ms)\n", e2e_rate, flood_ms);
  std::printf("  ratio (worker / direct) %.3f\n", e2e_rate / direct_rate);

  std::printf("== (c) idle RSS after registration\n");
  std::printf("  js-libp2p node (local master)  %8.1f MiB\n", mib(node_idle));
  std::printf("  worker                         %8.1f MiB\n", mib(worker_idle));
  std::printf("  ratio (worker / node) %.3f   (goal: worker < 9.5 MiB, a tenth of ~95 MB)\n",
              static_cast<double>(worker_idle) / static_cast<double>(node_idle));

  // (d) soak: RSS once 100, 500, 1000 and 2000 of the jobs have been reported.
  constexpr int kSoakJobs = 2000;
  const int soak = ++batch;
  const std::string tag = "-b" + std::to_string(soak) + "-";
  master.command("jobs " + trivial + " " + std::to_string(kSoakJobs) + " 32");
  std::printf("== (d) soak of %d trivial jobs: worker RSS\n", kSoakJobs);
  std::uint64_t at100 = 0, last = 0;
  int seen = 0;
  std::size_t cursor = 0;
  for (int mark : {100, 500, 1000, 2000}) {
    while (seen < mark) {
      auto e = master.wait_next(
          &cursor,
          [&](const Event& ev) {
            return str(ev, "event") == "job_completed" && str(ev, "job_id").find(tag) != std::string::npos;
          },
          std::chrono::minutes(5));
      if (!e) {
        std::printf("  stalled after %d reports\n", seen);
        return 1;
      }
      ++seen;
    }
    last = rss_kib(worker.pid()).value_or(0);
    if (mark == 100) at100 = last;
    std::printf("  after %4d jobs  %8.2f MiB\n", mark, mib(last));
  }
  master.wait_for([soak](const Event& e) { return str(e, "event") == "batch_done" && num(e, "batch") == soak; },
                  std::chrono::minutes(5));
  const double growth = static_cast<double>(last) - static_cast<double>(at100);
  std::printf("  growth from 100 to 2000 jobs: %+.0f KiB   (goal: at most 1024 KiB)\n", growth);
  return 0;
}
