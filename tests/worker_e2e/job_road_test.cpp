// The road of a job through the real worker, jobs run directly with python3: the master's
// request, the JobAck, the run, the JobCompleted and the master's answer; then what the
// worker does with requests it must not run, a full queue and a stop in the middle of a job.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vellumark::testing::e2e {
namespace {

namespace fs = std::filesystem;

class WorkerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
    // A root worker runs direct jobs under an unprivileged account: they may use this
    // directory (pid files, release files) like any other job would use /tmp.
    fs::permissions(files_.path(), fs::perms::all);
  }

  // A master with `args` that has started, and a worker pointed at it.
  void start(std::vector<std::string> master_args, WorkerOptions options = {}) {
    master_ = std::make_unique<Master>(std::move(master_args));
    ASSERT_TRUE(master_->started()) << master_->transcript();
    options.bootstrap_addr = master_->tcp_addr();
    worker_ = std::make_unique<Worker>(options);
    ASSERT_TRUE(worker_->wait_log("Docker daemon not reachable — falling back to direct python3 execution "
                                  "(no isolation)"))
        << worker_->stdout_text();
  }

  std::string diagnostics() const {
    return "--- master:\n" + (master_ ? master_->transcript() : "") + "--- worker:\n" +
           (worker_ ? worker_->stdout_text() + worker_->stderr_text() : "");
  }

  TempDir files_;
  std::unique_ptr<Master> master_;
  std::unique_ptr<Worker> worker_;
};

struct RoadCase {
  const char* name;
  const char* code;
  bool success;
  // The output's lines. Standard output and standard error are read apart, so only the
  // runner's closing line (last) keeps its place when both streams are used.
  std::vector<std::string> lines;
  bool ordered = true;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

class JobRoad : public WorkerE2e, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(JobRoad, OutputComesBackInJobCompletedAndTheWorkerLogsEachStep) {
  const RoadCase& c = GetParam();
  const std::string job_id = std::string("e2e00001-") + c.name;
  auto job = files_.write("job.py", c.code);
  start({"--job", job.string(), "--job-id", job_id, "--exit-when-done"});

  auto ack = master_->wait_for("job_ack");
  ASSERT_TRUE(ack) << diagnostics();
  EXPECT_TRUE(flag(*ack, "accepted")) << diagnostics();
  EXPECT_EQ(str(*ack, "ack_job_id"), job_id);
  EXPECT_EQ(str(*ack, "reason"), "");

  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  const std::string output = str(*done, "output");
  EXPECT_EQ(str(*done, "peer_id"), worker_->peer_id());
  EXPECT_EQ(str(*done, "job_id"), job_id);
  EXPECT_EQ(flag(*done, "success"), c.success) << output;
  auto lines = split_lines(output);
  auto expected = c.lines;
  if (!c.ordered) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), expected.back()) << output;
    std::sort(lines.begin(), lines.end() - 1);
    std::sort(expected.begin(), expected.end() - 1);
  }
  EXPECT_EQ(lines, expected) << output;
  // A failure carries the same text in both fields; the size counts bytes, not characters.
  EXPECT_EQ(str(*done, "error_message"), c.success ? "" : output);
  EXPECT_EQ(num(*done, "result_size_bytes"), static_cast<std::int64_t>(output.size()));
  EXPECT_EQ(num(*done, "duration_secs"), 0);
  EXPECT_TRUE(flag(*done, "known"));
  EXPECT_EQ(master_->wait_exit(), c.success ? 0 : 1) << diagnostics();

  auto received = worker_->wait_log("received job assignment");
  ASSERT_TRUE(received) << diagnostics();
  EXPECT_EQ(received->level, "INFO");
  EXPECT_EQ(received->target, "vellumark_worker::p2p::handler");
  EXPECT_EQ(received->field("peer"), master_->peer_id());
  EXPECT_EQ(received->field("job_id"), job_id);
  auto sending = worker_->wait_log("sending JobCompleted to master");
  ASSERT_TRUE(sending) << diagnostics();
  EXPECT_EQ(sending->field("job_id"), job_id);
  EXPECT_EQ(sending->field("success"), c.success ? "true" : "false");
  auto acked = worker_->wait_log("master acknowledged JobCompleted");
  ASSERT_TRUE(acked) << diagnostics();
  EXPECT_EQ(acked->level, "DEBUG");
  EXPECT_EQ(acked->field("job_id"), job_id);

  // The job's directory is gone again.
  EXPECT_TRUE(fs::is_empty(worker_->job_tmp())) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Direct, JobRoad,
    ::testing::Values(
        RoadCase{"prints", "print('hello from the job')\nprint('\\u00fcn\\u00efcode \\u2713')\nprint('last')\n", true,
                 {"hello from the job", "ünïcode ✓", "last"}},
        RoadCase{"fails",
                 "import sys\nprint('before the failure', flush=True)\n"
                 "print('boom', file=sys.stderr, flush=True)\nsys.exit(3)\n",
                 false, {"before the failure", "[stderr] boom", "python3 exited with status: exit status: 3"}, false},
        RoadCase{"raises", "import sys\nsys.tracebacklimit = 0\nraise ValueError('bad input')\n", false,
                 {"[stderr] ValueError: bad input", "python3 exited with status: exit status: 1"}},
        RoadCase{"empty", "", false, {"no code bytes in assignment"}}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

// Undecodable job requests: refused with the decoder's own text, logged, nothing queued; a
// real job afterwards still runs.
struct BadRequest {
  const char* name;
  const char* hex;
  const char* reason;
};
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class UndecodableRequest : public WorkerE2e, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(UndecodableRequest, IsAnsweredWithTheDecodeErrorAndNothingRuns) {
  const BadRequest& c = GetParam();
  auto job = files_.write("job.py", "print('after the bad request')\n");
  start({"--send-raw", c.hex, "--job", job.string(), "--job-id", "e2e00007-after", "--exit-when-done"});

  auto ack = master_->wait_for([](const Event& e) { return str(e, "event") == "job_ack" && str(e, "kind") == "raw"; });
  ASSERT_TRUE(ack) << diagnostics();
  EXPECT_FALSE(flag(*ack, "accepted"));
  EXPECT_EQ(str(*ack, "ack_job_id"), "");
  EXPECT_EQ(str(*ack, "reason"), c.reason);

  auto warn = worker_->wait_log("failed to decode JobAssignment");
  ASSERT_TRUE(warn) << diagnostics();
  EXPECT_EQ(warn->level, "WARN");
  EXPECT_EQ(warn->field("peer"), master_->peer_id());
  EXPECT_NE(warn->text.find(std::string("error=") + c.reason), std::string::npos) << warn->text;

  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "job_id"), "e2e00007-after");
  EXPECT_EQ(str(*done, "output"), "after the bad request");
  EXPECT_EQ(master_->wait_exit(), 0) << diagnostics();
  // Only the real job reached the executor.
  auto received = worker_->logs("received job assignment");
  ASSERT_EQ(received.size(), 1u) << diagnostics();
  EXPECT_EQ(received[0].field("job_id"), "e2e00007-after");
  EXPECT_EQ(worker_->logs("executing job").size(), 1u) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, UndecodableRequest,
    ::testing::Values(
        // spec announces 16 bytes, 2 follow
        BadRequest{"truncated_spec", "0a100102", "failed to decode Protobuf message: JobAssignment.spec: buffer underflow"},
        // spec { job_id: "\xff" }
        BadRequest{"job_id_not_utf8", "0a030a01ff",
                   "failed to decode Protobuf message: JobSpec.job_id: JobAssignment.spec: invalid string value: data "
                   "is not UTF-8 encoded"},
        // master_peer_id sent as a varint
        BadRequest{"wrong_wire_type", "1001",
                   "failed to decode Protobuf message: JobAssignment.master_peer_id: invalid wire type: Varint "
                   "(expected LengthDelimited)"},
        // field number 0
        BadRequest{"tag_zero", "0001", "failed to decode Protobuf message: invalid tag value: 0"}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

// An assignment that decodes but holds no job is refused at once; the next real job runs.
TEST_F(WorkerE2e, AnAssignmentWithoutAJobIsRefusedAndTheNextJobRuns) {
  auto job = files_.write("job.py", "print('after the empty assignment')\n");
  start({"--send-no-spec", "--job", job.string(), "--job-id", "e2e00008-after", "--exit-when-done"});

  auto ack =
      master_->wait_for([](const Event& e) { return str(e, "event") == "job_ack" && str(e, "kind") == "no_spec"; });
  ASSERT_TRUE(ack) << diagnostics();
  EXPECT_FALSE(flag(*ack, "accepted"));
  EXPECT_EQ(str(*ack, "ack_job_id"), "");
  EXPECT_EQ(str(*ack, "reason"), "job assignment carries no job");

  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "job_id"), "e2e00008-after");
  EXPECT_EQ(master_->wait_exit(), 0) << diagnostics();
  EXPECT_EQ(worker_->logs("executing job").size(), 1u) << diagnostics();
}

// With one job running and 32 waiting, the next one is refused; once the queue drains the
// worker takes jobs again.
TEST_F(WorkerE2e, A33rdWaitingJobIsRefusedWithExecutorQueueFull) {
  const fs::path release = files_.path() / "release";
  auto slow = files_.write("slow.py", "import os, time\n"
                                      "for _ in range(2000):\n"
                                      "    if os.path.exists('" + release.string() + "'):\n"
                                      "        break\n"
                                      "    time.sleep(0.01)\n"
                                      "print('slow job released')\n");
  auto quick = files_.write("quick.py", "print('quick')\n");
  start({"--control"});
  ASSERT_TRUE(master_->wait_for("register_received")) << diagnostics();

  master_->command("jobs " + slow.string() + " 1");
  // The executor has taken the slow job off the queue and runs it.
  ASSERT_TRUE(worker_->wait_log("spawning python3 (no Docker — direct execution)")) << diagnostics();

  master_->command("jobs " + quick.string() + " 33");
  auto acks = [&] { return master_->all("job_ack", [](const Event& e) { return !str(e, "job_id").empty(); }); };
  for (int i = 0; i < 2000 && acks().size() < 34; ++i) std::this_thread::sleep_for(20ms);
  auto all = acks();
  ASSERT_EQ(all.size(), 34u) << diagnostics();
  int accepted = 0;
  std::vector<Event> refused;
  for (const auto& a : all) {
    if (flag(a, "accepted")) {
      ++accepted;
    } else {
      refused.push_back(a);
    }
  }
  EXPECT_EQ(accepted, 33);
  ASSERT_EQ(refused.size(), 1u) << diagnostics();
  EXPECT_EQ(str(refused[0], "reason"), "executor queue full");
  // The refused job is named in its answer.
  EXPECT_EQ(str(refused[0], "ack_job_id"), str(refused[0], "job_id"));
  // Every one of the 34 was logged as received, refused or not.
  EXPECT_EQ(worker_->logs("received job assignment").size(), 34u);

  std::ofstream(release).put('\n');
  auto first = master_->wait_for("batch_done");
  ASSERT_TRUE(first) << diagnostics();
  EXPECT_EQ(num(*first, "succeeded"), 1);
  auto second = master_->wait_for([](const Event& e) { return str(e, "event") == "batch_done" && num(e, "batch") == 2; });
  ASSERT_TRUE(second) << diagnostics();
  EXPECT_EQ(num(*second, "accepted"), 32);
  EXPECT_EQ(num(*second, "refused"), 1);
  EXPECT_EQ(num(*second, "succeeded"), 32);

  // The queue has room again.
  master_->command("jobs " + quick.string() + " 1");
  auto third = master_->wait_for([](const Event& e) { return str(e, "event") == "batch_done" && num(e, "batch") == 3; });
  ASSERT_TRUE(third) << diagnostics();
  EXPECT_EQ(num(*third, "succeeded"), 1);
}

// Members of a process group that still run (zombies do not count).
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> alive;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') alive.push_back(std::stoi(name));
  }
  return alive;
}

// SIGTERM while a job runs: the worker ends the job (its whole process group) and removes
// its directory, reports nothing for it, and exits with status 0.
TEST_F(WorkerE2e, SigtermDuringAJobStopsTheWorkerWithoutAReport) {
  const fs::path pid_file = files_.path() / "job.pid";
  auto job = files_.write("job.py", "import os, subprocess, time\n"
                                    "helper = subprocess.Popen(['sleep', '60'])\n"
                                    "open('" + pid_file.string() + ".tmp', 'w').write('%d %d' % (os.getpid(), os.getpgid(0)))\n"
                                    "os.rename('" + pid_file.string() + ".tmp', '" + pid_file.string() + "')\n"
                                    "time.sleep(60)\n"
                                    "print('should never be reported')\n");
  start({"--job", job.string(), "--job-id", "e2e00009-sigterm"});
  ASSERT_TRUE(master_->wait_for("job_ack")) << diagnostics();
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file)) << diagnostics();
  pid_t job_pid = 0, job_pgid = 0;
  std::ifstream(pid_file) >> job_pid >> job_pgid;
  ASSERT_GT(job_pid, 0);
  ASSERT_EQ(job_pgid, job_pid) << "the job leads its own process group";
  ASSERT_FALSE(process_gone(job_pid));
  ASSERT_EQ(group_members(job_pgid).size(), 2u) << "python3 and its helper";
  ASSERT_FALSE(fs::is_empty(worker_->job_tmp()));

  worker_->signal(SIGTERM);
  auto status = worker_->wait_exit();
  ASSERT_TRUE(status) << diagnostics();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << diagnostics();
  auto stopping = worker_->logs("shutdown signal — stopping worker P2P");
  ASSERT_EQ(stopping.size(), 1u) << diagnostics();
  EXPECT_EQ(stopping[0].level, "INFO");
  EXPECT_TRUE(worker_->logs("sending JobCompleted to master").empty()) << diagnostics();
  auto ended = worker_->logs("job ended by shutdown, no result sent");
  ASSERT_EQ(ended.size(), 1u) << diagnostics();
  EXPECT_EQ(ended[0].field("job_id"), "e2e00009-sigterm");

  // The master sees the connection go; no report came before it.
  ASSERT_TRUE(master_->wait_for("peer_disconnected")) << diagnostics();
  EXPECT_TRUE(master_->all("job_completed").empty()) << diagnostics();

  // Nothing of the job is left once the worker has exited: no process of its group, no
  // job directory.
  auto left = group_members(job_pgid);
  for (pid_t p : left) ::kill(p, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the job's group outlived the worker";
  EXPECT_TRUE(fs::is_empty(worker_->job_tmp())) << diagnostics();
}

// When the log line `message` came, in seconds after the worker's first line (from the stamps).
double seconds_after_start(const Worker& worker, const std::string& message) {
  auto stamp = [](const LogLine& l) {
    // "2024-01-01T12:34:56.123456Z": seconds within the day are enough here.
    const std::string& t = l.text;
    return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 + std::stod(t.substr(17, 9));
  };
  auto all = worker.all_logs();
  auto found = worker.logs(message);
  if (all.empty() || found.empty()) return -1;
  return stamp(found.front()) - stamp(all.front());
}

// A program that starts a grandchild in a session of its own, out of the job's process group,
// and writes "<its pid> <the grandchild's pid>" to `pid_file`. With `hold_streams` the
// grandchild keeps the job's standard output and error open.
std::string escaping_job(const fs::path& pid_file, bool hold_streams, const std::string& then) {
  return "import os, sys, time\n"
         "r, w = os.pipe()\n"
         "if os.fork() == 0:\n"
         "    os.setsid()\n"
         "    if os.fork() == 0:\n"
         "        os.write(w, str(os.getpid()).encode())\n"
         "        os.close(w)\n" +
         std::string(hold_streams ? ""
                                  : "        null = os.open(os.devnull, os.O_RDWR)\n"
                                    "        for fd in (0, 1, 2): os.dup2(null, fd)\n") +
         "        time.sleep(300)\n"
         "    os._exit(0)\n"
         "os.close(w)\n"
         "grandchild = int(os.read(r, 32))\n"
         "open('" + pid_file.string() + ".tmp', 'w').write('%d %d' % (os.getpid(), grandchild))\n"
         "os.rename('" + pid_file.string() + ".tmp', '" + pid_file.string() + "')\n" + then;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A job ends when its program does: a grandchild that left the job's session and holds its
// output open is ended, and is gone by the time the report reaches the master; the result is
// the program's (not a timeout).
TEST_F(WorkerE2e, AGrandchildThatLeftTheJobsSessionIsGoneWhenTheReportArrives) {
  const fs::path pid_file = files_.path() / "pids";
  auto job = files_.write("job.py", escaping_job(pid_file, true, "print('program done')\nsys.exit(2)\n"));
  start({"--job", job.string(), "--job-id", "e2e0000g-escape", "--exit-when-done"});
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  pid_t python = 0, grandchild = 0;
  std::ifstream(pid_file) >> python >> grandchild;
  ASSERT_GT(grandchild, 0) << diagnostics();
  const bool gone = process_gone(grandchild);
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the grandchild outlived its job";
  EXPECT_FALSE(flag(*done, "success"));
  EXPECT_EQ(str(*done, "output"), "program done\npython3 exited with status: exit status: 2");
  EXPECT_TRUE(worker_->logs("job timed out").empty()) << diagnostics();
}

// SIGKILL during a direct job: its python3 dies with the worker (parent-death signal); what
// left the job's session lives on until the worker starts again with the same identity, which
// ends it and removes the job's directory (one INFO line says so); a job whose id has the
// same first 8 bytes then runs.
TEST_F(WorkerE2e, AStartAfterAKillDuringADirectJobRemovesWhatTheJobLeft) {
  const fs::path pid_file = files_.path() / "pids";
  auto first_job = files_.write("first.py", escaping_job(pid_file, false, "time.sleep(300)\n"));
  start({"--job", first_job.string(), "--job-id", "e2e0000k-first"});
  for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file)) << diagnostics();
  pid_t python = 0, grandchild = 0;
  std::ifstream(pid_file) >> python >> grandchild;
  ASSERT_GT(python, 0);
  ASSERT_GT(grandchild, 0);

  worker_->signal(SIGKILL);
  ASSERT_TRUE(worker_->wait_exit()) << diagnostics();
  EXPECT_TRUE(gone_within(python, 10s)) << "python3 outlived the worker";
  ASSERT_FALSE(process_gone(grandchild)) << "nothing left for the next start to remove";
  ASSERT_FALSE(fs::is_empty(worker_->job_tmp()));

  auto second_job = files_.write("second.py", "print('second job ran')\n");
  Master second_master({"--job", second_job.string(), "--job-id", "e2e0000k-second", "--exit-when-done"});
  ASSERT_TRUE(second_master.started()) << second_master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = second_master.tcp_addr();
  options.home = worker_->dir();
  Worker restarted(options);
  auto removed = restarted.wait_log("removed what an earlier run left");
  ASSERT_TRUE(removed) << restarted.stdout_text();
  EXPECT_EQ(removed->level, "INFO");
  EXPECT_EQ(removed->field("job_dirs"), "1");
  EXPECT_EQ(removed->field("processes"), "1");
  EXPECT_EQ(removed->field("containers"), "0");
  const bool gone = gone_within(grandchild, 5s);
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the grandchild outlived the next start";
  std::cout << "[ figure ] leftovers removed " << seconds_after_start(restarted, "removed what an earlier run left")
            << " s after the restarted worker's first log line\n";

  auto done = second_master.wait_for("job_completed");
  ASSERT_TRUE(done) << restarted.stdout_text();
  EXPECT_TRUE(flag(*done, "success")) << str(*done, "output");
  EXPECT_EQ(str(*done, "output"), "second job ran");
  EXPECT_EQ(second_master.wait_exit(), 0);
  EXPECT_EQ(restarted.peer_id(), worker_->peer_id()) << "the same identity";
  EXPECT_TRUE(fs::is_empty(restarted.job_tmp())) << restarted.stdout_text();
}

// With WORKER_REQUIRE_ISOLATION set and no engine, a job is refused with a failure outcome
// instead of running on the machine itself.
TEST_F(WorkerE2e, WithIsolationRequiredAndNoEngineAJobIsRefused) {
  auto job = files_.write("job.py", "print('must not run')\n");
  master_ = std::make_unique<Master>(
      std::vector<std::string>{"--job", job.string(), "--job-id", "e2e0000i-refused", "--exit-when-done"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  WorkerOptions options;
  options.bootstrap_addr = master_->tcp_addr();
  options.extra_env["WORKER_REQUIRE_ISOLATION"] = "1";
  worker_ = std::make_unique<Worker>(options);
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_FALSE(flag(*done, "success"));
  EXPECT_EQ(str(*done, "output"),
            "isolation required: no Docker daemon answers (WORKER_REQUIRE_ISOLATION is set)");
  EXPECT_TRUE(worker_->logs("spawning python3 (no Docker — direct execution)").empty()) << diagnostics();
  auto warn = worker_->logs("Docker daemon not reachable — jobs are refused until it answers (WORKER_REQUIRE_ISOLATION)");
  EXPECT_EQ(warn.size(), 1u) << diagnostics();
  EXPECT_TRUE(worker_->logs("Docker daemon not reachable — falling back to direct python3 execution (no isolation)").empty());
  EXPECT_TRUE(fs::is_empty(worker_->job_tmp())) << diagnostics();
}

// A direct job of a root worker runs as an unprivileged account with no supplementary
// groups and no descriptor of the worker's: it cannot read the worker's environment (the
// account token), its working directory or its key file.
TEST_F(WorkerE2e, ADirectJobReachesNoSecretOfTheWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "the worker must run as root for its jobs to run as another account";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nobody_gid = nobody->pw_gid;
  const fs::path key = files_.path() / "node.key";
  auto job = files_.write("job.py", R"(import os
ppid = os.getppid()
def probe(label, path):
    try:
        with open(path, 'rb') as f:
            print(label, 'read', len(f.read()))
    except OSError as e:
        print(label, 'refused')
probe('environ', '/proc/%d/environ' % ppid)
probe('cwd-key', '/proc/%d/cwd/worker.keypair' % ppid)
probe('key-path', os.environ['WORKER_KEYPAIR_PATH'])
print('token-variable', 'WORKER_AUTH_TOKEN' in os.environ)
print('ids', os.getuid(), os.geteuid(), os.getgid(), os.getegid(), sorted(os.getgroups()))
print('descriptors-above-2', len([fd for fd in os.listdir('/proc/self/fd') if int(fd) > 2]))
)");
  WorkerOptions options;
  options.extra_env["WORKER_KEYPAIR_PATH"] = key.string();
  start({"--job", job.string(), "--job-id", "e2e0000s-secrets", "--exit-when-done"}, options);
  auto account = worker_->wait_log("direct jobs run under an unprivileged account");
  ASSERT_TRUE(account) << diagnostics();
  EXPECT_EQ(account->field("user"), "nobody");

  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_TRUE(flag(*done, "success")) << str(*done, "output");
  const std::string ids = "ids " + std::to_string(nobody_uid) + " " + std::to_string(nobody_uid) + " " +
                          std::to_string(nobody_gid) + " " + std::to_string(nobody_gid) + " []";
  // One descriptor above 2: the one listing /proc/self/fd.
  EXPECT_EQ(split_lines(str(*done, "output")),
            (std::vector<std::string>{"environ refused", "cwd-key refused", "key-path refused", "token-variable False",
                                      ids, "descriptors-above-2 1"}));

  // What the job was refused is there: the token in the worker's environment, the key file.
  std::ifstream environ("/proc/" + std::to_string(worker_->pid()) + "/environ");
  std::string env_text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_NE(env_text.find("WORKER_AUTH_TOKEN=e2e-token"), std::string::npos);
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::file_size(key), 68u);
  EXPECT_EQ(master_->wait_exit(), 0) << diagnostics();
  EXPECT_TRUE(fs::is_empty(worker_->job_tmp())) << diagnostics();
}

// An account name that does not exist ends start-up with an error that names the setting.
TEST_F(WorkerE2e, AnUnknownJobAccountEndsStartUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the job account is used only by a root worker";
  master_ = std::make_unique<Master>(std::vector<std::string>{});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  WorkerOptions options;
  options.bootstrap_addr = master_->tcp_addr();
  options.extra_env["WORKER_JOB_USER"] = "vk-no-such-account";
  worker_ = std::make_unique<Worker>(options);
  auto status = worker_->wait_exit();
  ASSERT_TRUE(status) << diagnostics();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(worker_->stderr_text().find("WORKER_JOB_USER: no account named \"vk-no-such-account\""),
            std::string::npos)
      << diagnostics();
}

}  // namespace
}  // namespace vellumark::testing::e2e
