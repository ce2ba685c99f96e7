// Real python3 jobs through the executor and the direct runner.
#include "support.hpp"

#include "worker/config.hpp"
#include "worker/executor/direct_runner.hpp"
#include "worker/process/strays.hpp"

#include <algorithm>
#include <csignal>

namespace vktest {
namespace {

using vellumark::worker::run_direct;

// The first of the two lines that end the output of a timed-out job; the plain "timeout" comes
// after it. It is spelled as UTF-8 bytes, so the comparison does not depend on the source
// encoding.
const std::string kTimeout = "\xE2\x9A\xA0\xEF\xB8\x8F Zaman a\xC5\x9F\xC4\xB1m\xC4\xB1";

// Each test gets its own bin directory first on PATH: python3 (the system one when
// there is one, for a fast start) and, when a test wants, a stand-in pip3.
class DirectRunnerTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so scratch exists and PATH already starts with the still
  // empty bin directory. When no python3 is found the link is left out, and jobs then fail to
  // spawn.
  DirectRunnerTest() {
    fs::create_directory(bin_dir());
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : find_on_path("python3");
    if (!python.empty()) fs::create_symlink(python, bin_dir() / "python3");
  }

  // Returns the first PATH entry that holds an executable of this name, or an empty string. Empty
  // PATH entries, which a shell would read as the current directory, are skipped.
  static std::string find_on_path(const std::string& name) {
    const char* p = std::getenv("PATH");
    std::stringstream ss(p ? p : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
    }
    return {};
  }

  fs::path bin_dir() const { return scratch.path() / "bin"; }

  // Replaces PATH with the bin directory alone (python3 and whatever a test puts there).
  void isolate_path() { path.emplace("PATH", bin_dir().string()); }

  // A pip3 that records its arguments, the requirements it was given and its environment.
  void stand_in_pip(int status, const std::string& stderr_text = "") {
    // The script relies on the runner's argument order, install -q -r FILE, which makes $4 the
    // requirements file. stderr_text becomes a printf format inside single quotes: a backslash-n
    // in it turns into a newline, while a quote or a percent sign would break the script.
    write_file(bin_dir() / "pip3",
               "#!/bin/sh\n"
               "echo \"$@\" > \"" + (scratch.path() / "pip-args").string() + "\"\n"
               "cp \"$4\" \"" + (scratch.path() / "pip-reqs").string() + "\"\n"
               "env > \"" + (scratch.path() / "pip-env").string() + "\"\n"
               "printf '" + stderr_text + "' >&2\n"
               "exit " + std::to_string(status) + "\n");
  }

  // Runs one job to its end and returns its outcome. The counter numbers the ids direct-job-1,
  // direct-job-2 and so on, which the log checks rely on. A max_dur of 0 leaves the limit to the
  // code under test, and the logs then show 10 seconds.
  JobOutcome run_one(std::string code, std::string reqs = "", std::uint64_t max_dur = 0) {
    auto run = run_jobs({job("direct-job-" + std::to_string(++counter), code, reqs, max_dur)}, run_direct, options());
    EXPECT_TRUE(run.executor_ended);
    EXPECT_EQ(run.outcomes.size(), 1u);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "job directory removed";
    // EXPECT does not stop the function, so a missing outcome must not be indexed; the caller gets
    // a default one.
    return run.outcomes.empty() ? JobOutcome{} : run.outcomes[0];
  }

  // What start-up hands the executor: the job directories' place and the children's
  // environment, made from the worker's (with `extra_env`) without its secrets. PATH stays
  // a variable of the test process, since posix_spawnp looks programs up on the worker's own.
  vellumark::worker::ExecutorOptions options() const {
    auto env = vellumark::worker::process_environment();
    // Added before child_environment filters the list, so that a secret placed in extra_env goes
    // through the same filter as the worker's own variables.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto o = in_temp_dir(tmp.path());
    o.child_environment = vellumark::worker::child_environment(env);
    return o;
  }

  // Must stay above path_first, whose initializer calls bin_dir() and so needs scratch to be built
  // already.
  TempDir scratch;
  TempDir tmp;
  // Read by options() on each run, so a test has to fill it before it calls run_one.
  vellumark::worker::Environment extra_env;
  ScopedEnv path_first{"PATH", bin_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
  // Empty until isolate_path() is called. It is declared after path_first and so destroyed before
  // it, which ends the two PATH settings in reverse order.
  std::optional<ScopedEnv> path;
  LogCapture logs;
  int counter = 0;
};

TEST_F(DirectRunnerTest, ForwardsBothStreamsAndSucceeds) {
  auto o = run_one("import sys\nprint('to out')\nprint('to err', file=sys.stderr)\n");
  EXPECT_TRUE(o.success);
  auto lines = split_lines(o.output);
  // The two streams are read separately and their lines can arrive in either order. Sorting puts
  // "[stderr]" first, as '[' comes before the lower-case letters.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[stderr] to err", "to out"}));
  EXPECT_EQ(logs.find({"INFO", "spawning python3 (no Docker — direct execution) job_id=direct-job-1 max_dur_secs=10"}).size(), 1u);
  EXPECT_EQ(logs.find({"INFO", "python3 execution complete job_id=direct-job-1 exit_code=0"}).size(), 1u);
  EXPECT_TRUE(logs.find({"pip"}).empty()) << "no requirements, no install";
}

TEST_F(DirectRunnerTest, ExitStatusDecidesTheResult) {
  struct Case {
    std::string code;
    std::string output;
    std::string log;
  };
  // A program that ends with a status other than 0, or by a signal, gets one more output line,
  // after whatever it printed. In the second case the log text runs straight from the job id to
  // the newline, which shows that no exit_code is logged for a signal.
  const std::vector<Case> cases = {
      {"print('before')\nraise SystemExit(3)\n", "before\npython3 exited with status: exit status: 3", "exit_code=3"},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", "python3 exited with status: signal: 9 (SIGKILL)",
       "python3 execution complete job_id=direct-job-2\n"},
  };
  for (const auto& c : cases) {
    auto o = run_one(c.code);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(logs.find({"INFO", c.log}).size(), 1u) << c.log;
  }
}

TEST_F(DirectRunnerTest, LineEndingsEmptyLinesAndStdin) {
  auto o = run_one(
      "import sys\n"
      "sys.stdout.buffer.write(b'crlf\\r\\n\\nmid\\r\\n')\n"
      "print('')\n"
      "print(repr(sys.stdin.read()))\n"
      "sys.stdout.write('tail without newline')\n");
  EXPECT_TRUE(o.success);
  // A line loses its "\n" or "\r\n", but empty lines stay: the written bytes give "crlf", "" and
  // "mid", and print('') gives another "". The '' is the repr of an empty read, so stdin is at its
  // end at once and cannot block the job. The last line counts without a newline.
  EXPECT_EQ(o.output, "crlf\n\nmid\n\n''\ntail without newline");
}

TEST_F(DirectRunnerTest, BytesThatAreNotUtf8AreReplacedAndLaterLinesKept) {
  auto o = run_one(
      "import sys\n"
      "sys.stdout.buffer.write(b'good\\n\\xff\\xfe bad\\nkept\\n')\n"
      "sys.stdout.flush()\n"
      "for i in range(20000): print('after', i)\n"  // more than a pipe holds
      "sys.stderr.buffer.write(b'err \\xc3 cut\\n')\n"
      "raise SystemExit(4)\n");
  EXPECT_FALSE(o.success);
  auto lines = split_lines(o.output);
  // Three lines before the loop, 20000 from it, then one from stderr and the status line. ASSERT
  // guards the fixed indexes below.
  ASSERT_EQ(lines.size(), 3u + 20000u + 2u) << o.output.substr(0, 200);
  const std::string fffd = "\xEF\xBF\xBD";
  // The first three positions are certain although stderr is read apart: the loop prints about
  // 229,000 bytes, more than a pipe's usual 64 KiB, so the program reaches its stderr write only
  // after these lines have been read.
  EXPECT_EQ(lines[0], "good");
  EXPECT_EQ(lines[1], fffd + fffd + " bad");
  EXPECT_EQ(lines[2], "kept");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "after 19999"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[stderr] err " + fffd + " cut"), lines.end());
  // The status line comes last because it is added after both streams have been read to their end.
  EXPECT_EQ(lines.back(), "python3 exited with status: exit status: 4");
}

TEST_F(DirectRunnerTest, TimeLimitKillsTheJobAndItsGroup) {
  // A grandchild holds both streams; the program itself sleeps past the limit.
  auto o = run_one(
      "import subprocess, time\n"
      "p = subprocess.Popen(['sleep', '300'])\n"
      "print('grandchild', p.pid, flush=True)\n"
      "time.sleep(300)\n",
      "", 5);
  EXPECT_FALSE(o.success);
  auto lines = split_lines(o.output);
  ASSERT_EQ(lines.size(), 3u) << o.output;
  EXPECT_EQ(lines[1], kTimeout);
  EXPECT_EQ(lines[2], "timeout");
  // The job asked for 5 seconds, yet the limit in force is 10, the same as when none is given, so
  // a smaller request does not shorten it.
  EXPECT_EQ(logs.find({"WARN", "job timed out job_id=direct-job-1 max_dur_secs=10"}).size(), 1u);
  // The program prints "grandchild PID", so the number starts after the first space.
  pid_t grandchild = std::stoi(lines[0].substr(lines[0].find(' ') + 1));
  EXPECT_TRUE(process_gone_within(grandchild, std::chrono::seconds(5))) << "grandchild left running";
}

// Closing descriptor 1 gives the reader an end of file while the program still sleeps. The runner
// must not take that for the end of the job, nor wait for the exit without a limit.
TEST_F(DirectRunnerTest, ClosedStdoutStillMeetsTheTimeLimit) {
  auto o = run_one("import os, time\nprint('bye', flush=True)\nos.close(1)\ntime.sleep(300)\n");
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.output, "bye\n" + kTimeout + "\ntimeout");
}

TEST_F(DirectRunnerTest, LeftoverProcessesEndWithTheJob) {
  // The program exits at once; a background child would keep both pipes open.
  auto o = run_one(
      "import subprocess\n"
      "subprocess.Popen(['sleep', '300'])\n"
      "print('parent done')\n");
  // The sleeping child shares the program's process group and inherits both streams. Success
  // without the timeout lines shows that the runner ended it when the program exited, instead of
  // waiting for the pipes to close.
  EXPECT_TRUE(o.success) << o.output;
  EXPECT_EQ(o.output, "parent done");
}

TEST_F(DirectRunnerTest, StderrHeldOutsideTheGroupIsGivenUpAfterTheLimit) {
  // A process in a session of its own (out of reach of the group kill) keeps stderr open.
  auto o = run_one(
      "import subprocess, sys\n"
      "p = subprocess.Popen(['sleep', '300'], start_new_session=True, stdout=subprocess.DEVNULL)\n"
      "print(p.pid)\n"
      "print('parent done', file=sys.stderr)\n");
  // Standard output and standard error are read apart, so their lines may come in either order.
  auto lines = split_lines(o.output);
  ASSERT_EQ(lines.size(), 2u) << o.output;
  // Tells the lines apart by content: the pid line holds digits only. An empty line would pass
  // this test too, hence the emptiness check below.
  const bool pid_first = lines[0].find_first_not_of("0123456789") == std::string::npos;
  const std::string& pid = pid_first ? lines[0] : lines[1];
  const std::string& err = pid_first ? lines[1] : lines[0];
  ASSERT_FALSE(pid.empty()) << o.output;
  // Needed before the kill below: stoi throws on text without a number, and a negative value would
  // make kill signal a whole group or, for -1, every process it may reach.
  ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << o.output;
  ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(o.success);
  EXPECT_EQ(err, "[stderr] parent done");
}

// A grandchild in a session of its own (out of reach of the group kill), with the job's
// output streams held open or not: the job ends when its program does, with the program's
// result, and the grandchild has been ended by the time the outcome is there.
TEST_F(DirectRunnerTest, WhatTheProgramLeftRunningEndsWithIt) {
  // Called before the first job. Unlike the test above, which kills the escaped process itself,
  // this one expects the runner to have ended it.
  vellumark::worker::adopt_orphans();
  for (bool hold_pipes : {true, false}) {
    SCOPED_TRACE(hold_pipes ? "pipes held" : "pipes closed");
    // The first child opens a new session, forks again and exits, so the grandchild is outside the
    // job's group and has lost its parent. It sends its pid through a pipe of its own; the program
    // blocks in os.read until the pid is there, so it cannot exit before the grandchild exists.
    const std::string code =
        "import os, sys, time\n"
        "r, w = os.pipe()\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    if os.fork() == 0:\n"
        "        os.write(w, str(os.getpid()).encode())\n"
        "        os.close(w)\n" +
        std::string(hold_pipes ? ""
                               : "        null = os.open(os.devnull, os.O_RDWR)\n"
                                 "        os.dup2(null, 1)\n"
                                 "        os.dup2(null, 2)\n") +
        "        time.sleep(300)\n"
        "    os._exit(0)\n"
        "os.close(w)\n"
        "print('grandchild', os.read(r, 32).decode(), flush=True)\n"
        "sys.exit(5)\n";
    auto o = run_one(code);
    auto lines = split_lines(o.output);
    ASSERT_EQ(lines.size(), 2u) << o.output;
    EXPECT_EQ(lines[1], "python3 exited with status: exit status: 5");
    EXPECT_FALSE(o.success);
    pid_t grandchild = std::stoi(lines[0].substr(lines[0].find(' ') + 1));
    // A wait of zero allows no grace period: the process must already be gone when the outcome
    // arrives. The time limit test allows 5 seconds.
    EXPECT_TRUE(process_gone_within(grandchild, std::chrono::milliseconds(0))) << "grandchild left running";
    ::kill(grandchild, SIGKILL);
  }
  // Neither round may end through the time limit, which would also have cleaned up the grandchild
  // but with another result.
  EXPECT_TRUE(logs.find({"job timed out"}).empty());
}

TEST_F(DirectRunnerTest, TheJobIsTheFirstToGoWhenMemoryRunsOutAndItsDataIsBounded) {
  struct Case {
    std::uint64_t memory_mb;
    int allocate_mb;
    std::string printed;
  };
  // The same 256 MiB allocation fails under a limit of 128 and works under 512, so the bound
  // follows memory_mb and is not a fixed figure.
  const std::vector<Case> cases = {
      {128, 64, "allocated"},
      {128, 256, "MemoryError"},
      {512, 256, "allocated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memory_mb) + " MiB, allocating " + std::to_string(c.allocate_mb));
    // Built here because run_one has no memory parameter. The imports run before the first print,
    // so a limit too tight for loading ordinary modules would show as missing output.
    auto run = run_jobs({job("direct-mem-" + std::to_string(++counter),
                             "import json, threading, sqlite3\n"
                             "print(open('/proc/self/oom_score_adj').read().strip())\n"
                             "try:\n"
                             "    b = bytearray(" + std::to_string(c.allocate_mb) + " * 1024 * 1024)\n"
                             "    print('allocated')\n"
                             "except MemoryError:\n"
                             "    print('MemoryError')\n",
                             "", 0, c.memory_mb)},
                        run_direct, options());
    ASSERT_EQ(run.outcomes.size(), 1u);
    // 1000 is the highest oom_score_adj Linux accepts, which makes the kernel prefer this process
    // when it has to kill one.
    EXPECT_EQ(run.outcomes[0].output, "1000\n" + c.printed);
  }
}

TEST_F(DirectRunnerTest, OutputIsBoundedWhileTheProgramRunsOn) {
  auto o = run_one(
      "import sys\n"
      "sys.stdout.write('y' * 20_000_000)\n"  // one line longer than the whole budget
      "sys.stdout.write('\\nafter the long line\\n')\n"
      "line = 'x' * 1023\n"
      "for i in range(9 * 1024): print(line)\n");
  EXPECT_TRUE(o.success);
  // The 200 bytes leave room for the truncation line, which is added on top of the budget.
  EXPECT_LE(o.output.size(), vellumark::worker::kMaxJobOutputBytes + 200);
  auto lines = split_lines(o.output);
  ASSERT_GT(lines.size(), 3u);
  // The long line exceeds the budget on its own and is dropped whole, without using any of it up,
  // so the short line after it is still kept.
  EXPECT_EQ(lines[0], "after the long line");
  // Kept: the short line and 8191 lines of 1023 bytes (each with its separator); dropped:
  // the long line and the other 1025.
  EXPECT_EQ(lines.size(), 1u + 8191u + 1u);
  // The short line takes 20 bytes with its newline and the others 1024 each: 20 + 8191 * 1024 =
  // 8387604, which leaves 1004 bytes, too few for one more. Dropped bytes are counted without
  // newlines: 20000000 + 1025 * 1023 = 21048575.
  EXPECT_EQ(lines.back(), "[output truncated: more than 8388608 bytes printed; 1026 lines (21048575 bytes) dropped]");
}

TEST_F(DirectRunnerTest, SecretsStayOutOfTheJob) {
  extra_env = {{"WORKER_AUTH_TOKEN", "s3cret-token"}, {"VK_TEST_KEEP", "kept"}};
  stand_in_pip(0);
  // The requirements text is there only to make pip3 run, so that both child processes are
  // checked: python3 through its output, pip3 through the environment it recorded.
  auto o = run_one("import os\nprint(os.environ.get('WORKER_AUTH_TOKEN'), os.environ.get('VK_TEST_KEEP'))\n",
                   "anything\n");
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.output, "None kept");
  auto pip_env = read_file(scratch.path() / "pip-env");
  EXPECT_EQ(pip_env.find("s3cret"), std::string::npos);
  // Shows that the environment was filtered and not simply emptied, which would satisfy the check
  // above as well.
  EXPECT_NE(pip_env.find("VK_TEST_KEEP=kept"), std::string::npos);
}

TEST_F(DirectRunnerTest, RequirementsGoThroughPip3) {
  stand_in_pip(0);
  auto o = run_one("print('ran')\n", "tiny-package==1.0\n");
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.output, "ran") << "nothing pip prints reaches the output";
  auto args = read_file(scratch.path() / "pip-args");
  // The directory name uses the first 8 bytes of the job id, so direct-job-1 becomes direct-j.
  // Jobs from run_one therefore share one directory name, and each run must remove its own before
  // the next starts.
  EXPECT_EQ(args, "install -q -r " + (tmp.path() / "vellumark-direct-j" / "requirements.txt").string() + "\n");
  // Compares the copy the script made while it ran, as the job directory is already gone when
  // run_one returns.
  EXPECT_EQ(read_file(scratch.path() / "pip-reqs"), "tiny-package==1.0\n");
  EXPECT_EQ(logs.find({"INFO", "installing requirements via pip3 job_id=direct-job-1"}).size(), 1u);
  EXPECT_EQ(logs.find({"INFO", "requirements installed job_id=direct-job-1"}).size(), 1u);
}

TEST_F(DirectRunnerTest, PipFailureAndAbsenceDoNotFailTheJob) {
  stand_in_pip(1, "  ERROR: no such package\\n\\n");
  auto o = run_one("print('ran anyway')\n", "nope\n");
  EXPECT_TRUE(o.success);
  EXPECT_EQ(o.output, "ran anyway");
  // The script prints two leading spaces and two newlines around the message. The log shows it
  // trimmed at both ends, with the log line's own newline right after it.
  EXPECT_EQ(logs.find({"WARN", "pip install had warnings (continuing) job_id=direct-job-1 stderr=ERROR: no such package\n"}).size(), 1u);

  fs::remove(bin_dir() / "pip3");
  isolate_path();
  auto o2 = run_one("print('ran without pip')\n", "nope\n");
  EXPECT_TRUE(o2.success);
  EXPECT_EQ(o2.output, "ran without pip");
  EXPECT_EQ(logs.find({"WARN", "pip3 not found — continuing without install job_id=direct-job-2 err=No such file or directory (os error 2)"}).size(), 1u);
}

TEST_F(DirectRunnerTest, MissingPython3IsASpawnError) {
  fs::remove(bin_dir() / "python3");
  isolate_path();
  auto o = run_one("print(1)\n");
  EXPECT_FALSE(o.success);
  // The program never started, so the spawn error is the job's whole output. Error 2 is ENOENT,
  // the result of looking up a name that no PATH entry holds.
  EXPECT_EQ(o.output, "spawn error: No such file or directory (os error 2)");
  EXPECT_EQ(logs.find({"ERROR", "python3 spawn failed job_id=direct-job-1 err=No such file or directory (os error 2)"}).size(), 1u);
}

TEST_F(DirectRunnerTest, EmptyCodeAndMissingSpec) {
  JobAssignment no_spec;
  // Calls run_jobs directly, because run_one expects one outcome for one job. The assignment
  // without a spec yields no outcome, and the executor must go on to the next one, whose empty
  // code is refused before python3 is started.
  auto run = run_jobs({no_spec, job("empty-code", "")}, run_direct, options());
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.outcomes[0].output, "no code bytes in assignment");
  EXPECT_TRUE(logs.find({"spawning python3"}).empty());
}

}  // namespace
}  // namespace vktest
