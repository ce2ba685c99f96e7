// The executor with stand-in runners: limits, the job directory, output assembly, the
// one-outcome-per-job rule, queue ends and the unsafe inputs it must turn away.
#include "support.hpp"

#include "worker/executor/job_directory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

namespace vktest {
namespace {

using vellumark::worker::RunRequest;
using vellumark::worker::RunResult;

// What a stand-in runner saw of its request and of the job directory at run time.
struct Seen {
  // The runner moves its request here at the end, so a test can still check the limits and paths
  // after the job directory is gone.
  RunRequest request;
  bool dir_existed = false;
  unsigned dir_mode = 0;
  std::string code;
  // Has no value when there was no requirements.txt. read_file gives an empty string for an absent
  // file too, so a plain string could not tell the two apart.
  std::optional<std::string> requirements;
};

// The runner writes into this object through a captured pointer, so a Recorder must outlive the
// run. Tests read `seen` without the lock because run_jobs has joined its second thread by then.
struct Recorder {
  std::vector<Seen> seen;
  std::mutex mu;
  vellumark::worker::Runner runner(std::vector<std::string> lines = {}, RunResult result = {true, ""}) {
    // The captures live in the closure, not in the coroutine frame, so the runner object has to
    // stay alive until the coroutine has ended. Lines and result are copies, which lets one runner
    // serve several jobs alike.
    return [this, lines, result](RunRequest req) -> asio::awaitable<RunResult> {
      Seen s;
      struct stat st;
      // lstat does not follow links, so a symbolic link in the directory's place would be recorded
      // as no directory.
      s.dir_existed = ::lstat(req.job_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // The mask keeps the setuid, setgid and sticky bits besides the permission bits, so a
      // comparison with 0700 also fails if one of those is set.
      s.dir_mode = st.st_mode & 07777;
      s.code = read_file(req.job_dir / "code.py");
      if (fs::exists(req.requirements_path)) s.requirements = read_file(req.requirements_path);
      for (const auto& l : lines) co_await req.output.send(l);
      // The request, sender included, is about to be stored in `seen`. The executor waits for
      // every sender to be released, so one kept alive there would hold the job open after the
      // runner returned.
      req.output.release();
      s.request = std::move(req);
      {
        // The io_context runs on two threads, hence the lock. Its block ends before co_return, so
        // it is not held across a suspension.
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
      }
      co_return result;
    };
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogCapture logs;

  // Each call starts a fresh executor over the same temporary directory, so what one run leaves
  // there is met by the next run of that test.
  ExecutorRun run_in_tmp(std::vector<JobAssignment> jobs, vellumark::worker::Runner runner, bool drop_results = false) {
    return run_jobs(std::move(jobs), std::move(runner), in_temp_dir(tmp.path()), drop_results);
  }
};

TEST_F(ExecutorTest, ClampsLimitsAndPreparesTheDirectory) {
  struct Case {
    std::uint64_t max_dur_in, mem_in, max_dur_out, mem_out;
  };
  // The lower bounds are 10 and 128: 5 and 100 are raised to them, 10 and 128 stay, 11 and 129
  // pass through. Zero, which `job` sets by default, is raised as well.
  const Case cases[] = {{0, 0, 10, 128}, {5, 100, 10, 128}, {10, 128, 10, 128}, {11, 129, 11, 129}};
  std::vector<JobAssignment> jobs;
  int i = 0;
  // The ids run from job-0000-rest to job-0003-rest. The first eight bytes of an id go into the
  // directory name, so the digit is the last byte used and "-rest" falls away.
  for (const auto& c : cases) jobs.push_back(job("job-000" + std::to_string(i++) + "-rest", "print(1)\n", "", c.max_dur_in, c.mem_in));
  // Code is copied byte for byte, NUL and invalid UTF-8 included; requirements likewise.
  std::string odd_code("x = 1\0\xff\r\n", 9);
  jobs.push_back(job("reqs-job-1", odd_code, "numpy==1.0\n"));
  const std::string big_code(1 << 20, '#');  // written on the pool for blocking work
  jobs.push_back(job("big-code-1", big_code, big_code));
  Recorder rec;
  auto run = run_in_tmp(std::move(jobs), rec.runner());
  ASSERT_TRUE(run.executor_ended);
  // Both sizes are asserted before the fixed indexes below, which would otherwise read past the
  // end.
  ASSERT_EQ(rec.seen.size(), 6u);
  ASSERT_EQ(run.outcomes.size(), 6u);
  EXPECT_EQ(rec.seen[5].code, big_code);
  EXPECT_EQ(rec.seen[5].requirements, big_code);
  // Jobs run one after the other in queue order, so entry k of `seen` and of `outcomes` belongs to
  // case k.
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& s = rec.seen[k];
    EXPECT_EQ(s.request.max_dur, cases[k].max_dur_out) << k;
    EXPECT_EQ(s.request.memory_mb, cases[k].mem_out) << k;
    EXPECT_EQ(s.request.job_dir, tmp.path() / ("vellumark-job-000" + std::to_string(k)));
    // The path is filled in even for a job without requirements; has_requirements tells whether
    // the file is there.
    EXPECT_EQ(s.request.requirements_path, s.request.job_dir / "requirements.txt");
    EXPECT_FALSE(s.request.has_requirements);
    EXPECT_FALSE(s.requirements.has_value()) << "no requirements.txt without requirements";
    EXPECT_TRUE(s.dir_existed);
    EXPECT_EQ(s.dir_mode, 0700u);
    EXPECT_EQ(s.code, "print(1)\n");
    EXPECT_FALSE(fs::exists(s.request.job_dir)) << "directory removed after the job";
    EXPECT_EQ(run.outcomes[k].job_id, "job-000" + std::to_string(k) + "-rest");
    EXPECT_TRUE(run.outcomes[k].success);
    EXPECT_EQ(run.outcomes[k].output, "");
  }
  const auto& r = rec.seen[4];
  EXPECT_TRUE(r.request.has_requirements);
  // The comparison covers all nine bytes, so a copy that stopped at the NUL, the sixth byte, would
  // fail here.
  EXPECT_EQ(r.code, odd_code);
  EXPECT_EQ(r.requirements, "numpy==1.0\n");
  EXPECT_EQ(logs.find({"INFO", "vellumark_worker: executing job job_id=job-0003-rest code_size=9 req_size=0 max_dur=11 memory_mb=129"}).size(), 1u);
  EXPECT_EQ(logs.find({"INFO", "job finished, sending result job_id=reqs-job-1 success=true"}).size(), 1u);
}

TEST_F(ExecutorTest, AssemblesOutputFromLinesAndResult) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    RunResult result;
    std::string output;
    bool success;
  };
  // Newlines separate the pieces and none follows the last: "", "x", "" join to "\nx\n". The error
  // text is one more piece, added when the job failed and the text is not empty.
  const std::vector<Case> cases = {
      {"lines then error", {"a", "b"}, {false, "E"}, "a\nb\nE", false},
      {"error alone", {}, {false, "E"}, "E", false},
      {"empty error", {"a", "b"}, {false, ""}, "a\nb", false},
      {"nothing printed, success", {}, {true, ""}, "", true},
      {"error with success is dropped", {"a"}, {true, "ignored"}, "a", true},
      {"empty lines kept", {"", "x", ""}, {true, ""}, "\nx\n", true},
  };
  // Every round can use the same id because the job's directory is removed before the next round
  // starts.
  for (const auto& c : cases) {
    Recorder rec;
    auto run = run_in_tmp({job("assemble-1", "pass")}, rec.runner(c.lines, c.result));
    ASSERT_EQ(run.outcomes.size(), 1u) << c.name;
    EXPECT_EQ(run.outcomes[0].output, c.output) << c.name;
    EXPECT_EQ(run.outcomes[0].success, c.success) << c.name;
  }
}

TEST_F(ExecutorTest, SkipsAssignmentsWithoutSpecAndFailsEmptyCode) {
  // An assignment without a spec yields no outcome at all, so the three assignments below give two
  // outcomes and the first of them belongs to empty-code-1.
  JobAssignment no_spec;
  no_spec.master_peer_id = "m";
  Recorder rec;
  auto run = run_in_tmp({no_spec, job("empty-code-1", ""), job("after-the-two", "pass")}, rec.runner());
  ASSERT_EQ(run.outcomes.size(), 2u);
  EXPECT_EQ(run.outcomes[0].job_id, "empty-code-1");
  EXPECT_EQ(run.outcomes[0].output, "no code bytes in assignment");
  EXPECT_FALSE(run.outcomes[0].success);
  EXPECT_TRUE(run.outcomes[1].success);
  ASSERT_EQ(rec.seen.size(), 1u) << "the runner sees only the job with code";
  // "empty-co" is the first eight bytes of empty-code-1, so this is the directory the job would
  // have had.
  EXPECT_FALSE(fs::exists(tmp.path() / "vellumark-empty-co"));
  auto warn = logs.find({"WARN", "vellumark_worker: received JobAssignment without spec, skipping"});
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].back(), '\n');
  // Fields are logged as key=value, so a line without "=" carries none.
  EXPECT_EQ(warn[0].find('='), std::string::npos) << "no fields: " << warn[0];
  EXPECT_EQ(logs.find({"WARN", "job has no code — marking failed job_id=empty-code-1"}).size(), 1u);
  // The start line is logged for a job without code too, with code_size=0, but no "job finished"
  // line follows it.
  EXPECT_EQ(logs.find({"executing job job_id=empty-code-1 code_size=0"}).size(), 1u);
  EXPECT_TRUE(logs.find({"job finished", "empty-code-1"}).empty());
}

TEST_F(ExecutorTest, RefusesJobIdsThatCannotNameADirectory) {
  // Only the first eight bytes matter for the name. In the third id the eighth byte is 0xC3, the
  // first half of a two-byte character, so the cut would split it. The last id needs an explicit
  // length, or the string would end at its NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short", "at least 8 are needed"},
      {"", "at least 8 are needed"},
      {"abcdefg\xC3\xA9-rest", "do not end on a whole UTF-8 character"},
      {"ab/../xy-rest", "contain \"/\""},
      {std::string("abc\0defgh", 9), "NUL byte"},
  };
  std::vector<JobAssignment> jobs;
  for (const auto& c : cases) jobs.push_back(job(c.first, "pass"));
  Recorder rec;
  auto run = run_in_tmp(std::move(jobs), rec.runner());
  ASSERT_EQ(run.outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.outcomes[i].job_id, cases[i].first);
    EXPECT_FALSE(run.outcomes[i].success);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix; the next check looks for the case's own reason anywhere in the text.
    EXPECT_EQ(run.outcomes[i].output.rfind("temp dir error: invalid job id: ", 0), 0u) << run.outcomes[i].output;
    EXPECT_NE(run.outcomes[i].output.find(cases[i].second), std::string::npos) << run.outcomes[i].output;
  }
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(logs.find({"ERROR", "failed to create job temp dir", "invalid job id"}).size(), cases.size());
  // Each id is turned down before anything is created, so the temporary directory stays empty.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ExecutorTest, NeverUsesAnEntryThatIsNotItsOwnDirectory) {
  TempDir elsewhere;
  // A link to a directory, a dangling link, a plain file.
  fs::create_directory_symlink(elsewhere.path(), tmp.path() / "vellumark-linkdir1");
  // The target does not exist, so following the link while creating something would make it
  // appear. The check on "nothing-here" below would catch that.
  fs::create_symlink(tmp.path() / "nothing-here", tmp.path() / "vellumark-dangling");
  write_file(tmp.path() / "vellumark-plainfil", "x");
  Recorder rec;
  // Cut to eight bytes, these ids give linkdir1, dangling and plainfil, the three names taken
  // above.
  auto run = run_in_tmp({job("linkdir1-x", "pass"), job("dangling-x", "pass"), job("plainfil-x", "pass")}, rec.runner());
  ASSERT_EQ(run.outcomes.size(), 3u);
  EXPECT_NE(run.outcomes[0].output.find("is a symbolic link"), std::string::npos) << run.outcomes[0].output;
  EXPECT_NE(run.outcomes[1].output.find("is a symbolic link"), std::string::npos) << run.outcomes[1].output;
  EXPECT_NE(run.outcomes[2].output.find("is not a directory"), std::string::npos) << run.outcomes[2].output;
  for (const auto& o : run.outcomes) {
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.output.rfind("temp dir error: ", 0), 0u);
  }
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through the link";
  EXPECT_FALSE(fs::exists(tmp.path() / "nothing-here"));
  // The file in the way is neither removed nor overwritten, although the job needed its name.
  EXPECT_EQ(read_file(tmp.path() / "vellumark-plainfil"), "x");
}

TEST_F(ExecutorTest, RefusesDirectoriesOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create entries owned by another user";
  // chown takes a bare number, so no account with this uid has to exist.
  const uid_t other = 54321;
  fs::create_directory(tmp.path() / "vellumark-foreign1");
  ASSERT_EQ(::chown((tmp.path() / "vellumark-foreign1").c_str(), other, other), 0);
  // Here the parent belongs to the other user, while the job's own entry does not exist yet. The
  // refusal must come before the directory is made, as the emptiness check below shows.
  TempDir foreign_tmp;
  ASSERT_EQ(::chown(foreign_tmp.path().c_str(), other, other), 0);
  TempDir open_tmp;
  // In such a directory any user may rename or delete entries of others, so a job directory could
  // be swapped while it is in use. The executor refuses the parent for its mode even though this
  // process owns it.
  fs::permissions(open_tmp.path(), fs::perms::all);  // 0777 without the sticky bit

  Recorder rec;
  auto run = run_in_tmp({job("foreign1-x", "pass")}, rec.runner());
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_NE(run.outcomes[0].output.find("is owned by another user (uid 54321)"), std::string::npos)
      << run.outcomes[0].output;
  {
    auto r2 = run_jobs({job("foreign2-x", "pass")}, rec.runner(), in_temp_dir(foreign_tmp.path()));
    ASSERT_EQ(r2.outcomes.size(), 1u);
    EXPECT_NE(r2.outcomes[0].output.find("is owned by another user"), std::string::npos) << r2.outcomes[0].output;
    EXPECT_TRUE(fs::is_empty(foreign_tmp.path()));
  }
  {
    auto r3 = run_jobs({job("opentmp1-x", "pass")}, rec.runner(), in_temp_dir(open_tmp.path()));
    ASSERT_EQ(r3.outcomes.size(), 1u);
    EXPECT_NE(r3.outcomes[0].output.find("writable by other users"), std::string::npos) << r3.outcomes[0].output;
  }
  // The three runs share one recorder, so this covers all of them at once.
  EXPECT_TRUE(rec.seen.empty());
}

TEST_F(ExecutorTest, TakesOverItsOwnLeftoverDirectoryPrivately) {
  // A leftover of an earlier run (say the process stopped mid-job), with loose permissions.
  fs::create_directory(tmp.path() / "vellumark-leftover");
  fs::permissions(tmp.path() / "vellumark-leftover", fs::perms::all);
  write_file(tmp.path() / "vellumark-leftover" / "code.py", "old");
  Recorder rec;
  // Both ids shorten to "leftover". The first job replaces the old directory, and the second can
  // take the name again because the first job's directory is gone by then.
  auto run = run_in_tmp({job("leftover-1", "new"), job("leftover-2", "newer")}, rec.runner());
  ASSERT_EQ(rec.seen.size(), 2u);
  // The leftover was left with mode 0777; the job must still see 0700, the same as in a newly made
  // directory.
  EXPECT_EQ(rec.seen[0].dir_mode, 0700u);
  EXPECT_EQ(rec.seen[0].code, "new");
  EXPECT_EQ(rec.seen[1].code, "newer") << "two ids with one prefix use one name, one after the other";
  EXPECT_EQ(rec.seen[0].request.job_dir, rec.seen[1].request.job_dir);
  EXPECT_FALSE(fs::exists(tmp.path() / "vellumark-leftover"));
}

TEST_F(ExecutorTest, RelativeTempDirGivesAnAbsoluteJobDirectory) {
  auto old_cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before an ASSERT can leave the test early.
  fs::current_path(tmp.path());
  Recorder rec;
  // Neither "relative" nor "relative/tmp" exists yet, so the executor also has to make the
  // parents.
  auto run = run_jobs({job("relative-1", "pass")}, rec.runner(), in_temp_dir("relative/tmp"));
  fs::current_path(old_cwd);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].request.job_dir, tmp.path() / "relative/tmp/vellumark-relative");
  EXPECT_EQ(rec.seen[0].code, "pass");
  EXPECT_TRUE(run.outcomes.at(0).success);
}

TEST_F(ExecutorTest, RemovesWhatTheJobLeftWithoutFollowingLinks) {
  TempDir outside;
  write_file(outside.path() / "keep.txt", "keep");
  fs::path dir_seen;
  // The tree mixes many entries in one directory, nested directories and a link that leads out.
  // Removal has to delete the link itself; descending through it would delete keep.txt, which is
  // checked at the end.
  auto runner = [&](RunRequest req) -> asio::awaitable<RunResult> {
    dir_seen = req.job_dir;
    for (int i = 0; i < 150; ++i) write_file(req.job_dir / ("f" + std::to_string(i)), "x");
    fs::create_directories(req.job_dir / "a/b/c");
    write_file(req.job_dir / "a/b/c/deep", "x");
    fs::create_directory_symlink(outside.path(), req.job_dir / "a/link");
    co_return RunResult{true, ""};
  };
  auto run = run_in_tmp({job("bigtree-1", "pass")}, runner);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_seen));
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep");
}

TEST_F(ExecutorTest, CodeWriteFailureLeavesTheDirectory) {
  // Files of more than two bytes cannot be written by this process (and the signal that would
  // say so is ignored, so the write fails instead).
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. With the hard limit unchanged, the process may raise the soft
  // one again without privileges.
  struct rlimit small {2, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Recorder rec;
  // The code has four bytes, so at most two can be stored and the write of the rest fails with
  // EFBIG, error 27 on Linux.
  auto run = run_in_tmp({job("codedir1-x", "pass")}, rec.runner());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  // The limit and the signal setting apply to the whole process, so both are restored before this
  // first ASSERT, which would otherwise leave them in place for later tests.
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.outcomes[0].output, "write code error: File too large (os error 27)");
  EXPECT_FALSE(run.outcomes[0].success);
  // After a failed write the directory stays, unlike after a job that ran.
  EXPECT_TRUE(fs::exists(tmp.path() / "vellumark-codedir1"));
  EXPECT_EQ(logs.find({"ERROR", "failed to write code.py job_id=codedir1-x err=File too large (os error 27)"}).size(), 1u);
  EXPECT_TRUE(logs.find({"job finished"}).empty());
}

TEST_F(ExecutorTest, ALeftoverOfTheSameNameNeverFailsTheNextJob) {
  // What a job of an earlier run left under the name: a directory where code.py goes, a tree
  // deeper than any fixed bound, a directory closed to everyone.
  const fs::path left = tmp.path() / "vellumark-leftdir1";
  fs::create_directories(left / "code.py");
  int fd = ::open(left.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each round makes "d" below the current directory, opens it and closes the parent. At most two
  // descriptors are open at a time, and no long path is ever built.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  fs::create_directory(left / "closed");
  // With mode 0 even the owner, unless root, cannot list the directory before changing its mode.
  fs::permissions(left / "closed", fs::perms::none);
  Recorder rec;
  auto run = run_in_tmp({job("leftdir1-x", "new code")}, rec.runner());
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_TRUE(run.outcomes[0].success) << run.outcomes[0].output;
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].code, "new code");
  // The old tree and the new job directory are both gone, including the 300 levels and the closed
  // directory.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(logs.find({"WARN"}).empty());
}

TEST_F(ExecutorTest, RemovesTreesAtAnyDepthWithAsFewDescriptorsAsItLikes) {
  // Deeper than the descriptor limit allows open directories, so a walk that keeps one
  // descriptor per level cannot finish it.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // 48 descriptors against 300 levels. The hard limit is kept so that the old soft limit can be
  // set again afterwards.
  struct rlimit few {48, old.rlim_max};
  fs::path dir_seen;
  auto runner = [&](RunRequest req) -> asio::awaitable<RunResult> {
    dir_seen = req.job_dir;
    int fd = ::open(req.job_dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Every level gets a further "level" and a "sibling" of mode 0, so removal meets a closed
    // directory at each depth, not just at the top. The loop stops if a directory cannot be
    // opened.
    for (int i = 0; i < 300 && fd >= 0; ++i) {
      ::mkdirat(fd, "level", 0700);
      ::mkdirat(fd, "sibling", 0000);
      int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &few);
    // The limit is lowered after the tree has been built, so it is the executor's removal, which
    // follows this return, that has to manage with few descriptors.
    co_return RunResult{true, ""};
  };
  auto run = run_in_tmp({job("deeptree-1", "pass")}, runner);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_TRUE(run.outcomes[0].success);
  EXPECT_FALSE(fs::exists(dir_seen));
  EXPECT_TRUE(logs.find({"failed to remove job directory"}).empty());
}

TEST_F(ExecutorTest, JobDirectoriesNameTheirWorkerAndAStartRemovesOnlyItsOwn) {
  Recorder rec;
  auto options = in_temp_dir(tmp.path());
  options.owner = "PeerOfThisWorker";
  // The runner leaves the directory behind, as a worker killed during the job would.
  fs::path kept;
  // Moves the entries of the job directory out to "kept", because the executor removes the
  // directory itself once the runner returns. This is how the marker can be looked at afterwards.
  auto keeping = [&](RunRequest req) -> asio::awaitable<RunResult> {
    kept = tmp.path() / "kept";
    fs::create_directory(kept);
    for (const auto& e : fs::directory_iterator(req.job_dir)) fs::rename(e.path(), kept / e.path().filename());
    co_return RunResult{true, ""};
  };
  auto run = run_jobs({job("marked01-x", "pass")}, keeping, options);
  ASSERT_EQ(run.outcomes.size(), 1u);
  const std::string marker = vellumark::worker::owner_marker_name("PeerOfThisWorker");
  EXPECT_EQ(marker, ".vellumark-worker-PeerOfThisWorker");
  EXPECT_TRUE(fs::is_directory(kept / marker));

  // Leftovers: ours (marked, deep), another worker's, an unmarked one, a file.
  for (const char* name : {"vellumark-ours0001", "vellumark-ours0002", "vellumark-theirs01", "vellumark-nomark01"}) {
    fs::create_directories(tmp.path() / name / "sub" / "sub");
  }
  fs::create_directory(tmp.path() / "vellumark-ours0001" / marker);
  fs::create_directory(tmp.path() / "vellumark-ours0002" / marker);
  fs::create_directory(tmp.path() / "vellumark-theirs01" / ".vellumark-worker-SomeoneElse");
  write_file(tmp.path() / "vellumark-plainfil", "x");
  auto removed = vellumark::worker::remove_leftover_job_directories(tmp.path(), marker, std::nullopt);
  // Exactly the two directories marked for this owner count. "kept" holds the same marker, but its
  // name lacks the "vellumark-" prefix, so it is not among them.
  EXPECT_EQ(removed.removed, 2u);
  EXPECT_TRUE(removed.errors.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "vellumark-ours0001"));
  EXPECT_FALSE(fs::exists(tmp.path() / "vellumark-ours0002"));
  EXPECT_TRUE(fs::exists(tmp.path() / "vellumark-theirs01"));
  EXPECT_TRUE(fs::exists(tmp.path() / "vellumark-nomark01"));
  EXPECT_TRUE(fs::exists(tmp.path() / "vellumark-plainfil"));
}

TEST_F(ExecutorTest, ARefusedJobFailsWithTheReasonAndNothingOfItRuns) {
  Recorder rec;
  auto options = in_temp_dir(tmp.path());
  int picks = 0;
  // Called once for each job, before it runs. The first answer carries a reason and no runner,
  // which refuses that job; the second carries a runner and no reason.
  options.pick_runner = [&]() -> asio::awaitable<vellumark::worker::RunnerChoice> {
    ++picks;
    if (picks == 1) co_return vellumark::worker::RunnerChoice{{}, std::string("no isolation here")};
    co_return vellumark::worker::RunnerChoice{rec.runner({"ran"}), std::nullopt};
  };
  // The runner passed here would print "never". The second job's output is "ran", so the choice
  // made by pick_runner takes its place.
  auto run = run_jobs({job("refused1-x", "pass"), job("accepted-x", "pass")}, rec.runner({"never"}), options);
  ASSERT_EQ(run.outcomes.size(), 2u);
  EXPECT_EQ(run.outcomes[0].job_id, "refused1-x");
  EXPECT_EQ(run.outcomes[0].output, "no isolation here");
  EXPECT_FALSE(run.outcomes[0].success);
  EXPECT_EQ(run.outcomes[1].output, "ran");
  EXPECT_TRUE(run.outcomes[1].success);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(logs.find({"WARN", "job refused job_id=refused1-x reason=no isolation here"}).size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ExecutorTest, RunnerFaultBecomesTaskJoinError) {
  fs::path dir_seen;
  auto runner = [&](RunRequest req) -> asio::awaitable<RunResult> {
    // Sent before the throw to show that lines already printed are kept and the error text is
    // added after them.
    co_await req.output.send("before the fault");
    dir_seen = req.job_dir;
    throw std::runtime_error("boom");
  };
  // Both jobs throw. The second outcome shows that a fault ends its own job and not the executor.
  auto run = run_in_tmp({job("faulty-job", "pass"), job("next-job-1", "pass")}, runner);
  ASSERT_EQ(run.outcomes.size(), 2u);
  EXPECT_EQ(run.outcomes[0].output, "before the fault\ntask join error: runner task failed: boom");
  EXPECT_FALSE(run.outcomes[0].success);
  EXPECT_FALSE(fs::exists(dir_seen));
  EXPECT_EQ(run.outcomes[1].job_id, "next-job-1");
}

TEST_F(ExecutorTest, WaitsForEverySenderTheRunnerHandedOut) {
  // The runner returns at once; a helper task of its own keeps printing for a while.
  auto runner = [](RunRequest req) -> asio::awaitable<RunResult> {
    auto ex = co_await asio::this_coro::executor;
    // The helper holds a copy of the sender, and a copy counts as a sender of its own. Its three
    // waits of 20 ms end well after the runner has returned.
    asio::co_spawn(
        ex,
        [out = req.output]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 3; ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            co_await out.send("late " + std::to_string(i));
          }
        },
        asio::detached);
    co_await req.output.send("early");
    req.output.release();
    co_return RunResult{false, "E"};
  };
  auto run = run_in_tmp({job("late-lines", "pass")}, runner);
  ASSERT_EQ(run.outcomes.size(), 1u);
  // "E" stands after the last late line, so the output is put together once the helper's copy is
  // gone, not when the runner returns.
  EXPECT_EQ(run.outcomes[0].output, "early\nlate 0\nlate 1\nlate 2\nE");
}

TEST_F(ExecutorTest, BoundsTheOutputAndSaysSo) {
  // With its newline a line counts 1024 bytes, so 8 MiB hold exactly 8192 of them. Of the 9216
  // sent, 1024 are dropped; the note counts their text without newlines, 1024 * 1023 = 1047552
  // bytes.
  const std::string kib(1023, 'x');
  auto runner = [&](RunRequest req) -> asio::awaitable<RunResult> {
    for (int i = 0; i < 9 * 1024; ++i) co_await req.output.send(kib);  // 9 MiB
    // A status line gets through even though the budget is already used up, and it stands before
    // the truncation note.
    co_await req.output.send_status("status line");
    co_return RunResult{false, "E"};
  };
  auto run = run_in_tmp({job("chatty-job", "pass")}, runner);
  ASSERT_EQ(run.outcomes.size(), 1u);
  const auto& out = run.outcomes[0].output;
  auto lines = split_lines(out);
  ASSERT_GE(lines.size(), 4u);
  // The three lines beyond the 8192 are the status line, the truncation note and the error.
  EXPECT_EQ(lines.size(), 8 * 1024 + 3u) << "8192 lines fit 8 MiB exactly";
  EXPECT_EQ(lines[lines.size() - 3], "status line");
  EXPECT_EQ(lines[lines.size() - 2],
            "[output truncated: more than 8388608 bytes printed; 1024 lines (1047552 bytes) dropped]");
  EXPECT_EQ(lines.back(), "E");
  EXPECT_LE(out.size(), vellumark::worker::kMaxJobOutputBytes + 200);
}

TEST_F(ExecutorTest, GoesOnWhenTheResultReceiverIsGone) {
  Recorder rec;
  // The receiver is closed before the executor starts, so no outcome can be delivered. The second
  // job must run all the same.
  auto run = run_in_tmp({job("dropped-1", "pass"), job("dropped-2", "pass")}, rec.runner({"x"}), /*drop_results=*/true);
  EXPECT_TRUE(run.executor_ended);
  EXPECT_EQ(rec.seen.size(), 2u);
}

TEST_F(ExecutorTest, RunsJobsOneAtATimeInOrderAndEndsWithTheQueue) {
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::vector<std::string> order;
  auto runner = [&](RunRequest req) -> asio::awaitable<RunResult> {
    // fetch_add returns the value from before, so anything but 0 means that another job was still
    // between this line and the fetch_sub.
    if (running.fetch_add(1) != 0) overlap++;
    order.push_back(req.job_id);
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The pause suspends the job while it counts as running, which gives a second job the chance
    // to start if the executor allowed it.
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    running.fetch_sub(1);
    co_return RunResult{true, ""};
  };
  std::vector<JobAssignment> jobs;
  // The ids differ in their ninth byte, so order-000 to order-009 all use the directory name for
  // "order-00". Jobs running side by side would get in each other's way there.
  for (int i = 0; i < 32; ++i) jobs.push_back(job(fmt::format("order-{:03}", i), "pass"));
  auto run = run_in_tmp(std::move(jobs), runner);
  EXPECT_TRUE(run.executor_ended);
  ASSERT_EQ(run.outcomes.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(run.outcomes[i].job_id, fmt::format("order-{:03}", i));
  EXPECT_EQ(order.size(), 32u);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace vktest
