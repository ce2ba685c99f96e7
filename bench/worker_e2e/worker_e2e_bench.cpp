// End-to-end figures of the real worker, each next to a baseline measured in the same run.
// First against a master stand-in on our own host (master_standin.cpp), so that the figures are
// the worker's own:
//   (a) latency of a trivial job, master's request to its JobCompleted, alternating with
//       python3 run as the direct runner runs it (under the worker's account and, when a root
//       worker runs its jobs under another, under that one too), with the worker's share split
//       by stage from its log stamps;
//   (b) throughput of 200 trivial jobs kept queued, against 200 such python3 runs back to
//       back, in rounds that alternate the two; the median ratio of the rounds;
//   (c) idle RSS of the registered worker.
// Then against the js local master (tools/local-master), for reference: the same (a) to (c),
// and (d) a soak of 2,000 trivial jobs: the worker's RSS after 100, 500, 1000 and 2000.
// Nothing passes or fails on time; the goals are printed beside the figures.
//   worker_e2e_bench idle [RUNS]          (c) alone for RUNS (3) fresh workers, split by kind
//   worker_e2e_bench standin [SECONDS]    only the stand-in, for a worker started by hand
//   worker_e2e_bench own [RUNS] [ROUNDS] [JOBS]   (a) to (c) against the stand-in alone
#include "../../tests/worker_e2e/e2e_support.hpp"
#include "master_standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <iterator>
#include <numeric>
#include <sstream>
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

// python3 run the way the direct runner runs a job: the same binary (first on the worker's PATH),
// the worker's environment less its token, "-u code.py" in a directory of its own, standard
// input /dev/null, both output streams read through pipes to their end, its own process group.
// Under a job account the child enters the directory, drops to the account and names the code
// through /proc/self/cwd, as the runner does; otherwise it is started by posix_spawn.
// Signals stay as they are: the benchmark installs no handlers.
struct JobAccountIds {
  uid_t uid;
  gid_t gid;
};

class DirectPython {
 public:
  DirectPython(const std::vector<std::string>& worker_env, std::optional<JobAccountIds> account)
      : python_(worker_python()), account_(account) {
    for (const auto& e : worker_env) {
      if (!e.starts_with("WORKER_AUTH_TOKEN=")) env_.push_back(e);
    }
    dir_ = files_.path() / "job";
    std::filesystem::create_directory(dir_);
    std::ofstream(dir_ / "code.py") << kTrivialCode << "\n";
    if (account_) {
      (void)::chown(dir_.c_str(), account_->uid, account_->gid);
      (void)::chown((dir_ / "code.py").c_str(), account_->uid, account_->gid);
    }
    args_ = {python_, "-u", account_ ? "/proc/self/cwd/code.py" : (dir_ / "code.py").string()};
  }

  // One run, spawn to the reaped exit, in milliseconds; -1 when it could not start.
  double run() {
    std::vector<char*> argv, envp;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return -1;
    }
    auto start = Clock::now();
    pid_t pid = account_ ? fork_as_account(argv.data(), envp.data(), out[1], err[1])
                         : spawn(argv.data(), envp.data(), out[1], err[1]);
    close(out[1]);
    close(err[1]);
    drain(out[0], err[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return pid > 0 ? ms : -1;
  }

 private:
  pid_t spawn(char** argv, char** envp, int out, int err) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, python_.c_str(), &fa, &attr, argv, envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  // Started the way the process module starts a child under another account: sharing our
  // memory until exec (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so that the
  // account's own cost shows, not a copy of our page tables.
  struct AccountChild {
    const char* python;
    const char* dir;
    char** argv;
    char** envp;
    int out, err, null;
    JobAccountIds account;
  };

  static int account_child(void* arg) {
    const auto& c = *static_cast<const AccountChild*>(arg);
    setpgid(0, 0);
    if (dup2(c.null, 0) < 0 || dup2(c.out, 1) < 0 || dup2(c.err, 2) < 0 || chdir(c.dir) != 0 ||
        syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, c.account.gid) != 0 ||
        syscall(SYS_setuid, c.account.uid) != 0) {
      _exit(127);
    }
    execve(c.python, c.argv, c.envp);
    _exit(127);
  }

  pid_t fork_as_account(char** argv, char** envp, int out, int err) {
    constexpr std::size_t kStack = 64 * 1024;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (null < 0 || stack == MAP_FAILED) {
      if (null >= 0) close(null);
      return -1;
    }
    AccountChild c{python_.c_str(), dir_.c_str(), argv, envp, out, err, null, *account_};
    pid_t pid = clone(account_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    munmap(stack, kStack);
    close(null);
    return pid;
  }

  static void drain(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        if (read(p.fd, buf, sizeof buf) <= 0) {
          close(p.fd);
          p.fd = -1;
          --open_fds;
        }
      }
    }
  }

  TempDir files_;
  std::filesystem::path dir_;
  std::string python_;
  std::optional<JobAccountIds> account_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
};

// CPU time (user and system, ms) a process has used so far; -1 when it is gone.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The account the worker runs direct jobs under, from its start-up line; nullopt: its own.
std::optional<JobAccountIds> job_account_of(const Worker& worker) {
  for (const auto& line : worker.all_logs()) {
    if (!line.message.starts_with("direct jobs run under an unprivileged account")) continue;
    auto uid = line.field("uid");
    if (!uid) continue;
    const passwd* pw = getpwuid(static_cast<uid_t>(std::stoul(*uid)));
    if (!pw) continue;
    return JobAccountIds{pw->pw_uid, pw->pw_gid};
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A 95 % interval for the median that assumes no distribution: the order statistics whose ranks
// a fair coin's binomial puts 1.96 standard deviations either side of n/2. Needs 6 values or more.
std::optional<std::pair<double, double>> median_interval(std::vector<double> v) {
  if (v.size() < 6) return std::nullopt;
  std::sort(v.begin(), v.end());
  const double n = static_cast<double>(v.size());
  const double half_width = 0.98 * std::sqrt(n);
  const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor(n / 2 - half_width)));
  const auto hi = static_cast<std::size_t>(std::min(n - 1, std::ceil(n / 2 + half_width) - 1));
  return std::pair{v[lo], v[hi]};
}

// " [lo, hi] 95 %" or nothing when there are too few values.
std::string interval_text(const std::vector<double>& v, const char* format) {
  auto ci = median_interval(v);
  if (!ci) return " (too few values for an interval)";
  char buf[96];
  std::snprintf(buf, sizeof buf, format, ci->first, ci->second);
  return buf;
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

// Section (b): jobs per second of the worker and of python3 back to back, as medians over rounds
// (one batch of each per round, run one after the other), and the median of the rounds' ratios.
void print_throughput(int jobs, const std::vector<double>& direct_ms, const std::vector<double>& worker_ms,
                      const std::string& direct_label, const char* goal) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < direct_ms.size() && r < worker_ms.size(); ++r) ratios.push_back(direct_ms[r] / worker_ms[r]);
  std::printf("== (b) throughput of %d trivial jobs (32 unreported at most), %zu round(s)\n", jobs, ratios.size());
  std::printf("  python3 back to back, %-24s %8.1f jobs/s  (median %.0f ms)\n", direct_label.c_str(),
              jobs / (median(direct_ms) / 1000.0), median(direct_ms));
  std::printf("  worker                                          %8.1f jobs/s  (median %.0f ms)\n",
              jobs / (median(worker_ms) / 1000.0), median(worker_ms));
  std::printf("  ratio (worker / direct), median of rounds %.3f, 95 %% interval%s%s\n    rounds [", median(ratios),
              interval_text(ratios, " [%.3f, %.3f]").c_str(), goal);
  for (std::size_t r = 0; r < ratios.size(); ++r) std::printf("%s%.3f", r ? " " : "", ratios[r]);
  std::printf("]\n");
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

// How much the stand-in part measures; the defaults keep the medians steady to about 1 ms here.
struct Counts {
  // Enough runs and rounds for the 95 % intervals of the medians to be narrower than the gaps
  // to the goals they decide.
  int latency_runs = 100;
  int rounds = 16;  // throughput rounds, each one batch of every kind
  int jobs = 60;    // jobs per throughput batch
};

// The worker against the stand-in master: latency with its stage split, throughput, idle RSS.
// Every worker figure is measured alternating with its baselines, so that all of them see the
// same load on the machine. False when something did not work (printed).
bool measure_against_standin(const std::string& code, const Counts& n) {
  MasterStandin master;
  auto registered = registered_worker(master);
  if (!registered) return false;
  Worker& worker = *registered;
  const auto worker_idle = rss_kib(worker.pid()).value_or(0);

  // The worker's own account, and the account its jobs run under when that differs (a root
  // worker runs them as an unprivileged one): the gap between the two is the sandbox's cost,
  // the rest is the worker's.
  const auto account = job_account_of(worker);
  DirectPython as_worker(worker.environment(), std::nullopt);
  std::optional<DirectPython> as_account;
  if (account) as_account.emplace(worker.environment(), account);
  const std::string account_label =
      account ? "job account (uid " + std::to_string(account->uid) + ")" : std::string("worker's account");

  for (int i = 0; i < 5; ++i) {
    as_worker.run();
    if (as_account) as_account->run();
  }
  if (!master.run_batch("warm", code, 5, 1, std::chrono::minutes(1))) {
    std::printf("worker_e2e: the stand-in's warm-up batch was not reported\n%s", worker.stdout_text().c_str());
    return false;
  }

  std::vector<double> direct_own, direct_account, paired;
  std::vector<StandinJob> jobs;
  for (int i = 0; i < n.latency_runs; ++i) {
    auto direct = [&] {
      direct_own.push_back(as_worker.run());
      if (as_account) direct_account.push_back(as_account->run());
    };
    if (i % 2 == 0) direct();
    auto one = master.run_batch("lat" + std::to_string(i), code, 1, 1, std::chrono::minutes(1));
    if (!one || !one->front().success) {
      std::printf("worker_e2e: a latency job was not reported by the worker\n%s", worker.stdout_text().c_str());
      return false;
    }
    jobs.push_back(one->front());
    if (i % 2 == 1) direct();
  }
  const auto& direct_baseline = as_account ? direct_account : direct_own;

  // Throughput: per round, python3 back to back under each account and one worker batch, in
  // an order that turns with the round.
  std::vector<double> round_own, round_account, round_worker, worker_cpu_per_job;
  std::vector<std::vector<StandinJob>> floods;
  for (int r = 0; r < n.rounds; ++r) {
    auto back_to_back = [&](DirectPython& python, std::vector<double>& into) {
      auto start = Clock::now();
      for (int i = 0; i < n.jobs; ++i) python.run();
      into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    for (int step = 0; step < 3; ++step) {
      switch ((step + r) % 3) {
        case 0: back_to_back(as_worker, round_own); break;
        case 1:
          if (as_account) back_to_back(*as_account, round_account);
          break;
        default: {
          const double cpu_before = cpu_ms(worker.pid());
          auto start = Clock::now();
          auto flood = master.run_batch("flood" + std::to_string(r), code, static_cast<std::size_t>(n.jobs), 32,
                                        std::chrono::minutes(10));
          round_worker.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          worker_cpu_per_job.push_back((cpu_ms(worker.pid()) - cpu_before) / n.jobs);
          if (!flood) {
            std::printf("worker_e2e: the stand-in's throughput batch was not reported\n%s", worker.stdout_text().c_str());
            return false;
          }
          floods.push_back(std::move(*flood));
        }
      }
    }
  }

  // Stage split of the latency jobs; a stage whose log line is missing is left out.
  auto stamps = stage_stamps(worker);
  std::vector<double> total, read, to_spawn, run, to_report, acked, own;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    total.push_back(ms_between(job.sent, job.completed));
    paired.push_back(total.back() - direct_baseline[i]);
    const auto& st = stamps[job.job_id];
    if (st.received) read.push_back(ms_between(job.sent, *st.received));
    if (st.received && st.spawning) to_spawn.push_back(ms_between(*st.received, *st.spawning));
    if (st.spawning && st.exited) run.push_back(ms_between(*st.spawning, *st.exited));
    if (st.exited && st.reporting) to_report.push_back(ms_between(*st.exited, *st.reporting));
    if (st.reporting && st.acknowledged) acked.push_back(ms_between(*st.reporting, *st.acknowledged));
    if (st.spawning && st.exited) own.push_back(total.back() - ms_between(*st.spawning, *st.exited));
  }
  const double e2e_med = median(total), base_med = median(direct_baseline);
  std::printf("== against the stand-in master (our host; the worker's own figures)\n");
  std::printf("== (a) latency of a trivial job (%d runs, one at a time, alternating with python3 run as the\n"
              "       direct runner runs it: same binary, environment, pipes and working directory)\n",
              n.latency_runs);
  std::printf("  python3, worker's account         median %8.2f ms   mean %8.2f ms\n", median(direct_own),
              mean(direct_own));
  if (as_account) {
    std::printf("  python3, %-24s median %8.2f ms   mean %8.2f ms\n", account_label.c_str(), base_med,
                mean(direct_account));
  }
  std::printf("  worker, request->report           median %8.2f ms   mean %8.2f ms\n", e2e_med, mean(total));
  std::printf("  added by the worker (against python3 under the %s):\n", account_label.c_str());
  std::printf("    median of paired differences %.2f ms, 95 %% interval%s   difference of medians %.2f ms\n"
              "    (goal: added < 2 ms)\n",
              median(paired), interval_text(paired, " [%.2f, %.2f] ms").c_str(), e2e_med - base_med);
  if (as_account) {
    std::printf("  the job account's own cost (python3 under it less under the worker's): %.2f ms\n",
                base_med - median(direct_own));
  }
  std::printf("  by stage (medians, from the worker's log stamps):\n");
  std::printf("    request read (sent -> received)        %8.2f ms\n", median(read));
  std::printf("    intake to spawn                        %8.2f ms\n", median(to_spawn));
  std::printf("    process run (spawn -> exit)            %8.2f ms\n", median(run));
  std::printf("    exit to report sent                    %8.2f ms\n", median(to_report));
  std::printf("    report acknowledged (sent -> ack read) %8.2f ms\n", median(acked));
  std::printf("    everything but the process run         %8.2f ms\n", median(own));

  print_throughput(n.jobs, as_account ? round_account : round_own, round_worker, account_label,
                   "   (goal: >= 0.95)");
  if (as_account) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < round_own.size(); ++r) ratios.push_back(round_own[r] / round_account[r]);
    std::printf("  python3 back to back, worker's account: %.1f jobs/s; job account / worker's account %.3f\n",
                n.jobs / (median(round_own) / 1000.0), median(ratios));
  }
  // Where a queued job's time goes: its process, and the gap from one exit to the next spawn,
  // in the order the worker ran them (requests in flight together may arrive in any order).
  std::vector<double> flood_run, between;
  for (const auto& flood : floods) {
    std::vector<std::pair<WallClock::time_point, WallClock::time_point>> runs;
    for (const auto& job : flood) {
      const auto& st = stamps[job.job_id];
      if (st.spawning && st.exited) runs.emplace_back(*st.spawning, *st.exited);
    }
    std::sort(runs.begin(), runs.end());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      flood_run.push_back(ms_between(runs[i].first, runs[i].second));
      if (i + 1 < runs.size()) between.push_back(ms_between(runs[i].second, runs[i + 1].first));
    }
  }
  std::printf("  per queued job: process run median %.2f ms (mean %.2f), exit to the next spawn median %.2f ms "
              "(mean %.2f)\n",
              median(flood_run), mean(flood_run), median(between), mean(between));
  std::printf("  the worker's own CPU time per queued job (median of rounds) %.2f ms\n", median(worker_cpu_per_job));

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
  if (mode == "own") {
    // The stand-in part alone: own [LATENCY_RUNS] [ROUNDS] [JOBS]
    Counts n;
    if (argc > 2) n.latency_runs = std::stoi(argv[2]);
    if (argc > 3) n.rounds = std::stoi(argv[3]);
    if (argc > 4) n.jobs = std::stoi(argv[4]);
    return measure_against_standin(std::string(kTrivialCode) + "\n", n) ? 0 : 1;
  }
  if (!measure_against_standin(std::string(kTrivialCode) + "\n", Counts{})) return 1;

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

  // python3 as the worker's jobs run (under its job account, if any).
  DirectPython python(worker.environment(), job_account_of(worker));
  // Warm both paths (page cache, python's own start-up files).
  for (int i = 0; i < 5; ++i) python.run();
  run_batch(master, batch, trivial, 5, 1, kWait);

  // (a) latency, one job at a time, alternating with the direct runs so both see the same
  // load on the machine.
  constexpr int kLatencyRuns = 40;
  std::vector<double> direct, e2e;
  for (int i = 0; i < kLatencyRuns; ++i) {
    direct.push_back(python.run());
    if (!run_batch(master, batch, trivial, 1, 1, std::chrono::minutes(1))) {
      std::printf("worker_e2e: a latency job was not reported\n");
      return 1;
    }
    for (double v : batch_latencies(master, batch)) e2e.push_back(v);
  }

  // (b) throughput: 200 jobs with up to 32 unreported (the worker's queue holds 32).
  constexpr int kThroughputJobs = 200;
  auto direct_start = Clock::now();
  for (int i = 0; i < kThroughputJobs; ++i) python.run();
  const double direct_total_ms = std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count();
  auto flood = run_batch(master, batch, trivial, kThroughputJobs, 32, std::chrono::minutes(10));
  if (!flood || num(*flood, "succeeded") != kThroughputJobs) {
    std::printf("worker_e2e: throughput batch incomplete\n%s", master.transcript().c_str());
    return 1;
  }
  const double flood_ms = number(*flood, "elapsed_ms");

  const double direct_med = median(direct), e2e_med = median(e2e);
  std::printf("== (a) latency of a trivial job (%d runs, one at a time)\n", kLatencyRuns);
  std::printf("  python3 directly         median %8.2f ms   mean %8.2f ms\n", direct_med, mean(direct));
  std::printf("  worker, request->report  median %8.2f ms   mean %8.2f ms\n", e2e_med, mean(e2e));
  std::printf("  ratio (median) %.3f   added %.2f ms   (goal: ratio <= 1.1 and added < 5 ms)\n",
              e2e_med / direct_med, e2e_med - direct_med);

  print_throughput(kThroughputJobs, {direct_total_ms}, {flood_ms}, "as the jobs run", "");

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
