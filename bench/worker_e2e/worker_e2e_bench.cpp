// End-to-end figures of the real worker, each next to a baseline measured in the same run.
// First against a master stand-in on our own host (master_standin.cpp), so that the figures are
// the worker's own:
//   (a) latency of a trivial job, master's request to its JobCompleted, against running the
//       same python3 directly, with the worker's share split by stage from its log stamps;
//   (b) throughput of 200 trivial jobs kept queued, against 200 direct python3 runs;
//   (c) idle RSS of the registered worker.
// Then against the js local master (tools/local-master), for reference: the same (a) to (c),
// and (d) a soak of 2,000 trivial jobs: the worker's RSS after 100, 500, 1000 and 2000.
// Nothing passes or fails on time; the goals are printed beside the figures.
//   worker_e2e_bench idle [RUNS]          (c) alone for RUNS (3) fresh workers, split by kind
//   worker_e2e_bench standin [SECONDS]    only the stand-in, for a worker started by hand
#include "../../tests/worker_e2e/e2e_support.hpp"
#include "master_standin.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <thread>


using namespace vellumark::testing::e2e;
using vellumark::bench::MasterStandin;
using vellumark::bench::StandinJob;
using vellumark::bench::WallClock;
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

// Section (b): jobs per second of the worker and of python3 back to back, and their ratio.
void print_throughput(int jobs, double direct_total_ms, double worker_total_ms, const char* goal) {
  const double direct_rate = jobs / (direct_total_ms / 1000.0);
  const double worker_rate = jobs / (worker_total_ms / 1000.0);
  std::printf("== (b) throughput of %d trivial jobs (32 unreported at most)\n", jobs);
  std::printf("  python3 -c back to back  %8.1f jobs/s  (%.0f ms)\n", direct_rate, direct_total_ms);
  std::printf("  worker                   %8.1f jobs/s  (%.0f ms)\n", worker_rate, worker_total_ms);
  std::printf("  ratio (worker / direct) %.3f%s\n", worker_rate / direct_rate, goal);
}

// "2026-12-15T16:26:56.684643Z", the worker's log stamp (UTC, microseconds).
std::optional<WallClock::time_point> log_time(const std::string& line) {
  std::tm tm{};
  unsigned micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return WallClock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

double ms_between(WallClock::time_point a, WallClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The stages of one job as the worker logged them, by job id.
struct StageStamps {
  std::optional<WallClock::time_point> received, spawning, exited, reporting, acknowledged;
};

std::map<std::string, StageStamps> stage_stamps(const Worker& worker) {
  const std::pair<const char*, std::optional<WallClock::time_point> StageStamps::*> marks[] = {
      {"received job assignment", &StageStamps::received},
      {"spawning python3 (no Docker", &StageStamps::spawning},
      {"python3 execution complete", &StageStamps::exited},
      {"sending JobCompleted to master", &StageStamps::reporting},
      {"master acknowledged JobCompleted", &StageStamps::acknowledged},
  };
  std::map<std::string, StageStamps> out;
  for (const auto& line : worker.all_logs()) {
    auto id = line.field("job_id");
    if (!id) continue;
    for (const auto& [message, member] : marks) {
      if (line.message.starts_with(message)) out[*id].*member = log_time(line.text);
    }
  }
  return out;
}

// A worker with the stand-in as its bootstrap and pinned master, registered and settled for 2 s;
// null when it did not register (printed).
std::unique_ptr<Worker> registered_worker(MasterStandin& master) {
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.auth_token = "bench-token";
  options.extra_env["WORKER_MASTER_PEER_ID"] = master.peer_id();
  auto worker = std::make_unique<Worker>(options);
  if (!master.wait_registered(kWait)) {
    std::printf("worker_e2e: the worker did not register with the stand-in\n%s", worker->stdout_text().c_str());
    return nullptr;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return worker;
}

// The worker against the stand-in master: latency with its stage split, throughput, idle RSS.
// False when something did not work (printed).
bool measure_against_standin(const std::string& code) {
  MasterStandin master;
  auto registered = registered_worker(master);
  if (!registered) return false;
  Worker& worker = *registered;
  const auto worker_idle = rss_kib(worker.pid()).value_or(0);

  for (int i = 0; i < 5; ++i) run_python_directly();
  if (!master.run_batch("warm", code, 5, 1, std::chrono::minutes(1))) {
    std::printf("worker_e2e: the stand-in's warm-up batch was not reported\n%s", worker.stdout_text().c_str());
    return false;
  }

  constexpr int kLatencyRuns = 40;
  std::vector<double> direct;
  std::vector<StandinJob> jobs;
  for (int i = 0; i < kLatencyRuns; ++i) {
    direct.push_back(run_python_directly());
    auto one = master.run_batch("lat" + std::to_string(i), code, 1, 1, std::chrono::minutes(1));
    if (!one || !one->front().success) {
      std::printf("worker_e2e: a latency job was not reported by the worker\n%s", worker.stdout_text().c_str());
      return false;
    }
    jobs.push_back(one->front());
  }

  constexpr int kThroughputJobs = 200;
  auto direct_start = Clock::now();
  for (int i = 0; i < kThroughputJobs; ++i) run_python_directly();
  const double direct_total_ms = std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count();
  auto flood_start = Clock::now();
  auto flood = master.run_batch("flood", code, kThroughputJobs, 32, std::chrono::minutes(10));
  const double flood_ms = std::chrono::duration<double, std::milli>(Clock::now() - flood_start).count();
  if (!flood) {
    std::printf("worker_e2e: the stand-in's throughput batch was not reported\n");
    return false;
  }

  // Stage split of the latency jobs; a stage whose log line is missing is left out.
  auto stamps = stage_stamps(worker);
  std::vector<double> total, read, to_spawn, run, to_report, acked, own;
  for (const auto& job : jobs) {
    total.push_back(ms_between(job.sent, job.completed));
    const auto& st = stamps[job.job_id];
    if (st.received) read.push_back(ms_between(job.sent, *st.received));
    if (st.received && st.spawning) to_spawn.push_back(ms_between(*st.received, *st.spawning));
    if (st.spawning && st.exited) run.push_back(ms_between(*st.spawning, *st.exited));
    if (st.exited && st.reporting) to_report.push_back(ms_between(*st.exited, *st.reporting));
    if (st.reporting && st.acknowledged) acked.push_back(ms_between(*st.reporting, *st.acknowledged));
    if (st.spawning && st.exited) own.push_back(total.back() - ms_between(*st.spawning, *st.exited));
  }
  const double direct_med = median(direct), e2e_med = median(total);
  std::printf("== against the stand-in master (our host; the worker's own figures)\n");
  std::printf("== (a) latency of a trivial job (%d runs, one at a time)\n", kLatencyRuns);
  std::printf("  python3 -c directly      median %8.2f ms   mean %8.2f ms\n", direct_med, mean(direct));
  std::printf("  worker, request->report  median %8.2f ms   mean %8.2f ms\n", e2e_med, mean(total));
  std::printf("  ratio (median) %.3f   added %.2f ms   (goal: added < 2 ms)\n", e2e_med / direct_med,
              e2e_med - direct_med);
  std::printf("  by stage (medians, from the worker's log stamps):\n");
  std::printf("    request read (sent -> received)        %8.2f ms\n", median(read));
  std::printf("    intake to spawn                        %8.2f ms\n", median(to_spawn));
  std::printf("    process run (spawn -> exit)            %8.2f ms\n", median(run));
  std::printf("    exit to report sent                    %8.2f ms\n", median(to_report));
  std::printf("    report acknowledged (sent -> ack read) %8.2f ms\n", median(acked));
  std::printf("    everything but the process run         %8.2f ms\n", median(own));

  print_throughput(kThroughputJobs, direct_total_ms, flood_ms, "   (goal: >= 0.95)");
  // Where a queued job's time goes: its process, and the gap from one exit to the next spawn.
  std::vector<double> flood_run, between;
  for (std::size_t i = 0; i < flood->size(); ++i) {
    const auto& st = stamps[(*flood)[i].job_id];
    if (st.spawning && st.exited) flood_run.push_back(ms_between(*st.spawning, *st.exited));
    if (i + 1 == flood->size() || !st.exited) continue;
    const auto& next = stamps[(*flood)[i + 1].job_id];
    if (next.spawning) between.push_back(ms_between(*st.exited, *next.spawning));
  }
  std::printf("  per queued job (medians): process run %.2f ms, exit to the next spawn %.2f ms\n",
              median(flood_run), median(between));

  std::printf("== (c) idle RSS after registration\n");
  std::printf("  worker                   %8.1f MiB   (goal: < 9.5 MiB)\n", mib(worker_idle));
  return true;
}


// "idle": (c) alone for fresh workers, split by kind of memory (anonymous: heap, arenas,
// stacks; file-backed: code and read-only data of the binary and its libraries).
int measure_idle(int runs) {
  std::printf("== (c) idle RSS after registration, %d workers (goal: < 9.5 MiB)\n", runs);
  for (int i = 0; i < runs; ++i) {
    MasterStandin master;
    auto worker = registered_worker(master);
    if (!worker) return 1;
    std::printf("  run %d  %8.2f MiB  ", i + 1, mib(rss_kib(worker->pid()).value_or(0)));
    std::ifstream in("/proc/" + std::to_string(worker->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      for (const char* key : {"RssAnon:", "RssFile:", "Threads:"}) {
        if (line.starts_with(key)) std::printf(" %s %s", key, line.c_str() + line.find_first_not_of(" \t", std::strlen(key)));
      }
    }
    std::printf("\n");
  }
  return 0;
}

// "standin": only the stand-in, for a worker started by hand (under heaptrack, say): prints
// its address and peer id, then serves for `seconds`.
int serve_standin(int seconds) {
  MasterStandin master;
  std::printf("%s %s\n", master.tcp_addr().c_str(), master.peer_id().c_str());
  std::fflush(stdout);
  std::printf("registered=%d\n", master.wait_registered(std::chrono::seconds(seconds)) ? 1 : 0);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") return measure_idle(argc > 2 ? std::stoi(argv[2]) : 3);
  if (mode == "standin") return serve_standin(argc > 2 ? std::stoi(argv[2]) : 60);
  if (!measure_against_standin(std::string(kTrivialCode) + "\n")) return 1;

  if (auto why = local_master_unavailable()) {
    std::printf("worker_e2e: the js local master part skipped: %s\n", why->c_str());
    return 0;
  }
  std::printf("== against the js local master (for reference: its own cost is in these figures)\n");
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

  print_throughput(kThroughputJobs, direct_total_ms, flood_ms, "");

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
