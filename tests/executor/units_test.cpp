// The executor's building blocks on their own: line splitting, wait-status texts, queue
// ends, the output budget and run_capture.
#include "support.hpp"

#include "worker/process/child_process.hpp"
#include "worker/executor/line_splitter.hpp"
#include "worker/executor/output_queue.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>

#include <fstream>
#include <functional>

namespace vktest {
namespace {

using namespace vellumark::worker;

template <class F>
auto run_coro(F f) {
  asio::io_context io;
  std::optional<typename decltype(f())::value_type> out;
  asio::co_spawn(io, f(), [&](std::exception_ptr e, auto v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

TEST(LineSplitter, SplitsChunksIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // "<drop N>" for a dropped line
  };
  const std::vector<Case> cases = {
      {"plain", {"a\nb\n"}, {"a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone cr kept inside", {"a\rb\n"}, {"a\rb"}},
      {"empty lines", {"\n\nx\n\n"}, {"", "", "x", ""}},
      {"split across chunks", {"ab", "c\r", "\nd", "e\n"}, {"abc", "de"}},
      {"unterminated tail kept with its cr", {"a\nlast\r"}, {"a", "last\r"}},
      {"nothing", {}, {}},
      {"too long then normal", {"0123456789ab\nok\n"}, {"<drop 12>", "ok"}},
      {"too long across chunks", {"01234", "56789", "abc\nok"}, {"<drop 13>", "ok"}},
      {"exactly the limit", {"0123456789\n"}, {"0123456789"}},
      {"too long unterminated", {"0123456789abcdef"}, {"<drop 16>"}},
  };
  for (const auto& c : cases) {
    LineSplitter s(10);
    std::vector<LineSplitter::Item> items;
    for (const auto& ch : c.chunks) s.feed(ch, items);
    s.finish(items);
    std::vector<std::string> got;
    for (const auto& it : items) got.push_back(it.dropped ? "<drop " + std::to_string(it.dropped) + ">" : it.line);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(WaitStatus, DescribesLikeThePlatform) {
  struct Case {
    int status;
    std::string text;
    std::optional<int> code;
  };
  const Case cases[] = {
      {0, "exit status: 0", 0},
      {3 << 8, "exit status: 3", 3},
      {255 << 8, "exit status: 255", 255},
      {SIGKILL, "signal: 9 (SIGKILL)", std::nullopt},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", std::nullopt},
      {SIGTERM, "signal: 15 (SIGTERM)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_wait_status(c.status), c.text);
    EXPECT_EQ(exit_code_of(c.status), c.code);
  }
}

TEST(Queues, EndAfterDrainAndReportAGoneReceiver) {
  asio::io_context io;
  auto q = make_result_queue(io.get_executor());
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(q.sender.try_send(JobOutcome{std::to_string(i), "", true}));
  EXPECT_FALSE(q.sender.try_send(JobOutcome{"33", "", true})) << "capacity 32";
  auto copy = q.sender;
  q.sender.release();
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto o = co_await q.receiver.receive()) {
          got.push_back(o->job_id);
          if (got.size() == 32) copy.release();  // the last sender goes with the queue still full
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "31");
  EXPECT_TRUE(q.receiver.ended());

  auto q2 = make_job_queue(io.get_executor());
  q2.receiver.close();
  EXPECT_FALSE(q2.sender.receiver_alive());
  EXPECT_FALSE(q2.sender.try_send(job("gone-rcv", "x")));
  io.restart();
  bool sent = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await q2.sender.send(job("gone-rcv", "x")); }, asio::detached);
  io.run();
  EXPECT_FALSE(sent);
}

// Tearing the run time down destroys suspended tasks in no fixed order, after Asio has
// dropped the channels' waiting receivers (leaving their state stale). A last sender
// released by a task destroyed then must not touch its channel: this crashed the worker
// when it was stopped while a job ran.
asio::awaitable<void> hold_until(asio::steady_timer& timer, std::shared_ptr<void> keep) {
  (void)keep;
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Queues, ReleasingTheLastSenderDuringRunTimeTeardownIsSafe) {
  struct Ends {
    std::shared_ptr<void> queue;   // also held by the suspended receiving task
    std::shared_ptr<void> sender;  // the last sender, held by a suspended task
  };
  auto output = [](asio::io_context& io) {
    auto q = std::make_shared<OutputQueue>(io.get_executor());
    auto sender = std::make_shared<OutputSender>(q->take_sender());
    asio::co_spawn(io, [q]() -> asio::awaitable<void> { (void)co_await q->receive(); }, asio::detached);
    return Ends{q, sender};
  };
  auto jobs = [](asio::io_context& io) {
    auto q = std::make_shared<QueueEnds<vellumark::messages::JobAssignment>>(make_job_queue(io.get_executor()));
    auto sender = std::make_shared<JobSender>(std::move(q->sender));
    asio::co_spawn(io, [q]() -> asio::awaitable<void> { (void)co_await q->receiver.receive(); }, asio::detached);
    return Ends{q, sender};
  };
  for (const auto& make : {std::function<Ends(asio::io_context&)>(output), std::function<Ends(asio::io_context&)>(jobs)}) {
    Ends ends;
    {
      asio::io_context io;
      // Registered first, so the timers' service is shut down after the channels' service.
      asio::steady_timer hold(io, std::chrono::hours(1));
      ends = make(io);
      asio::co_spawn(io, hold_until(hold, std::move(ends.sender)), asio::detached);
      io.run_for(std::chrono::milliseconds(20));
      // From here only the suspended tasks hold the queue, as in the worker: it goes with them.
      ends.queue.reset();
    }  // must not crash
  }
}

TEST(OutputQueue, BudgetDropsLinesButNotStatusLines) {
  asio::io_context io;
  OutputQueue q(io.get_executor(), 1024, 10);  // "abcd" costs 5: two fit
  auto s = q.take_sender();
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&, s]() mutable -> asio::awaitable<void> {
        for (const char* l : {"abcd", "efgh", "ijkl", "m"}) co_await s.send(l);
        co_await s.send_status("status");
        s.note_dropped(7);
        s.release();
      },
      asio::detached);
  s.release();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { while (auto l = co_await q.receive()) got.push_back(*l); }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"abcd", "efgh", "status"}));
  EXPECT_EQ(q.dropped().lines, 3u);
  EXPECT_EQ(q.dropped().bytes, 4u + 1u + 7u);
}

TEST(RunCapture, CapturesBothStreamsAndTheStatus) {
  auto r = run_coro([]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
    SpawnOptions o;
    o.environment = startup_environment();
    o.program = "sh";
    o.args = {"-c", "echo out; echo err >&2; read x; echo \"stdin=[$x]\"; exit 7"};
    co_return co_await run_capture(o);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\nstdin=[]\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(describe_wait_status(r->status), "exit status: 7");
  EXPECT_FALSE(r->timed_out);
}

TEST(RunCapture, MissingProgramIsAStartError) {
  auto r = run_coro([]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
    SpawnOptions o;
    o.environment = startup_environment();
    o.program = "vk-no-such-program-anywhere";
    co_return co_await run_capture(o);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

// Started through fork and exec (as under a job account), the program is looked up on the
// PATH of the environment the child is given, not on the worker's.
TEST(RunCapture, ForkAndExecLookUpTheProgramOnTheGivenPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  TempDir d;
  write_file(d.path() / "vk-stand-in", "#!/bin/sh\necho \"found PATH=$PATH\"\n");
  auto r = run_coro([&]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
    SpawnOptions o;
    o.program = "vk-stand-in";
    o.environment = {"PATH=" + d.path().string()};
    o.run_as = RunAs{::getuid(), ::getgid()};
    co_return co_await run_capture(o);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "found PATH=" + d.path().string() + "\n");
  EXPECT_EQ(describe_wait_status(r->status), "exit status: 0");
}

// Under a job account the child reports the step that failed before exec, and nothing runs.
TEST(RunCapture, AFailureBeforeExecNamesItsStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  TempDir d;
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::filesystem::path> cwd;
    std::string error;
  };
  const Case cases[] = {
      {"missing working directory", "sh", d.path() / "gone", "change to working directory: No such file or directory (os error 2)"},
      {"exec of a missing file", (d.path() / "no-such-program").string(), std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = run_coro([&]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
      SpawnOptions o;
      o.program = c.program;
      o.args = {"-c", "touch " + (d.path() / "ran").string()};
      o.environment = startup_environment();
      o.cwd = c.cwd;
      o.run_as = RunAs{::getuid(), ::getgid()};
      co_return co_await run_capture(o);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(d.path() / "ran")) << c.name;
  }
}

// The job account runs the first program on PATH it can reach, as execvp would: an entry only
// root can enter (a PATH through root's home) is passed over, and is the error when it is all.
TEST(RunCapture, ProgramOnPathIsTheFirstTheJobAccountCanRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  TempDir d;
  for (auto p = d.path(); p != p.parent_path(); p = p.parent_path()) {
    if (p != d.path() && (fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
      GTEST_SKIP() << p << " is closed to other accounts";
    }
  }
  fs::permissions(d.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto tool_in = [&](const char* dir, fs::perms dir_perms) {
    fs::create_directory(d.path() / dir);
    std::ofstream(d.path() / dir / "vk-path-tool") << "#!/bin/sh\necho " << dir << "\n";
    fs::permissions(d.path() / dir / "vk-path-tool", fs::perms::owner_all | fs::perms::group_exec |
                                                         fs::perms::group_read | fs::perms::others_exec |
                                                         fs::perms::others_read);
    fs::permissions(d.path() / dir, dir_perms);
    return (d.path() / dir).string();
  };
  const std::string closed = tool_in("closed", fs::perms::owner_all);
  const std::string open = tool_in("open", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Case {
    std::string path;
    std::optional<std::string> out;  // nullopt: the start fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {closed + ":" + open, "open\n", ""},
      {closed, std::nullopt, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto r = run_coro([&]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
      SpawnOptions o;
      o.program = "vk-path-tool";
      o.environment = {"PATH=" + c.path};
      o.run_as = RunAs{65534, 65534};
      co_return co_await run_capture(o);
    });
    if (c.out) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->out, *c.out) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(RunCapture, TimeLimitKillsTheWholeGroup) {
  TempDir d;
  auto pidfile = d.path() / "grandchild.pid";
  auto r = run_coro([&]() -> asio::awaitable<vellumark::Result<CapturedRun>> {
    SpawnOptions o;
    o.environment = startup_environment();
    o.program = "sh";
    // A grandchild that holds both pipes and would outlive its parent.
    o.args = {"-c", "sleep 300 & echo $! > " + pidfile.string() + "; sleep 300"};
    co_return co_await run_capture(o, std::chrono::seconds(1));
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(describe_wait_status(r->status), "signal: 9 (SIGKILL)");
  // On a loaded machine the group may die before the shell has even started the grandchild.
  std::string text = read_file(pidfile);
  if (text.empty()) return;
  EXPECT_TRUE(process_gone_within(std::stoi(text), std::chrono::seconds(5))) << "grandchild still running";
}

}  // namespace
}  // namespace vktest
