// A job's output is held within its byte budget whatever its line lengths: the lines
// travel through the output queue and are collected the way the executor collects them.
#include "support.hpp"

#include "worker/executor/output_collector.hpp"
#include "worker/executor/output_queue.hpp"

#include <algorithm>

namespace vktest {
namespace {

using vellumark::worker::kMaxJobOutputBytes;
using vellumark::worker::kOutputSlackBytes;
using vellumark::worker::OutputCollector;
using vellumark::worker::OutputQueue;
using vellumark::worker::RunRequest;
using vellumark::worker::RunResult;

TEST(OutputCollector, JoinsLinesAndAddsTheErrorLikeTheExecutorDid) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool success;
    std::string error;
    std::string output;
  };
  // One empty line joins to an empty text, so "E" follows without a newline. Two empty lines join
  // to "\n", which is not empty, so a separator is added and the result is "\n\nE".
  const Case cases[] = {
      {"nothing", {}, true, "", ""},
      {"nothing, failed", {}, false, "E", "E"},
      {"one empty line, failed", {""}, false, "E", "E"},
      {"two empty lines, failed", {"", ""}, false, "E", "\n\nE"},
      {"lines, failed", {"a", "b"}, false, "E", "a\nb\nE"},
      {"lines, failed without text", {"a", "b"}, false, "", "a\nb"},
      {"lines, success drops the error", {"a", "", "c"}, true, "E", "a\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCollector collected(kMaxJobOutputBytes);
    for (const auto& l : c.lines) collected.append(l);
    EXPECT_EQ(collected.line_count(), c.lines.size());
    // finish consumes the collector, so the line count has to be checked before it.
    EXPECT_EQ(std::move(collected).finish(c.success, c.error), c.output);
    EXPECT_EQ(vellumark::worker::assemble_output(c.lines, c.success, c.error), c.output);
  }
}

TEST(OutputCollector, HoldsNoMoreThanTheBudgetWhateverTheLineLengths) {
  constexpr std::size_t kBudget = 256 * 1024;
  for (std::size_t length : {0u, 1u, 7u, 15u, 16u, 100u, 5000u}) {
    SCOPED_TRACE(length);
    asio::io_context io;
    OutputQueue queue(io.get_executor(), vellumark::worker::kOutputQueueCapacity, kBudget);
    auto sender = queue.take_sender();
    const std::string line(length, 'x');
    // For length 5000 this is 524288 / 5001 + 10 = 114 lines, of which 262144 / 5001 = 52 fit and
    // 62 are dropped.
    const std::size_t sent = 2 * kBudget / (length + 1) + 10;  // twice what fits
    asio::co_spawn(
        io,
        [&, s = sender]() mutable -> asio::awaitable<void> {
          for (std::size_t i = 0; i < sent; ++i) co_await s.send(line);
          co_await s.send_status("status line");
        },
        asio::detached);
    // The coroutine has its own copy. If this one stayed alive, receive would never report the end
    // and the collecting loop would not finish.
    sender.release();
    OutputCollector collected(queue.max_bytes());
    std::size_t most_held = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto l = co_await queue.receive()) {
            collected.append(*l);
            most_held = std::max(most_held, collected.held_bytes());
          }
        },
        asio::detached);
    // One thread runs both coroutines, so the collector and most_held need no lock.
    io.run();

    const std::size_t kept = kBudget / (length + 1);
    // The extra line is the status line, which is accepted beyond the budget and has to fit into
    // the slack.
    EXPECT_EQ(collected.line_count(), kept + 1);
    EXPECT_EQ(queue.dropped().lines, sent - kept);
    EXPECT_LE(most_held, kBudget + kOutputSlackBytes);
    std::string expected;
    for (std::size_t i = 0; i < kept; ++i) expected.append(line).push_back('\n');
    expected += "status line";
    auto output = std::move(collected).finish(false, "E");
    // Capacity is checked rather than size, because the bound is on the memory held and not just
    // on the text in it.
    EXPECT_LE(output.capacity(), kBudget + kOutputSlackBytes);
    EXPECT_EQ(output, expected + "\nE");
  }
}

// Through the executor itself: a job printing more empty lines than the budget counts.
TEST(OutputCollector, ExecutorOutputOfManyEmptyLinesStaysWithinTheBudget) {
  TempDir tmp;
  auto runner = [](RunRequest req) -> asio::awaitable<RunResult> {
    // An empty line still costs one byte for its newline, so exactly 100 lines are too many. Their
    // text is empty, hence "0 bytes" in the note.
    for (std::size_t i = 0; i < kMaxJobOutputBytes + 100; ++i) co_await req.output.send(std::string());
    co_return RunResult{true, {}};
  };
  auto run = run_jobs({job("emptylines", "pass")}, runner, in_temp_dir(tmp.path()));
  ASSERT_EQ(run.outcomes.size(), 1u);
  const std::string& out = run.outcomes[0].output;
  EXPECT_LE(out.capacity(), kMaxJobOutputBytes + kOutputSlackBytes);
  const std::string note = "[output truncated: more than 8388608 bytes printed; 100 lines (0 bytes) dropped]";
  // Joining the 8388608 kept lines takes one newline fewer than there are lines; the separator
  // before the note makes up the difference. The note therefore starts exactly at
  // kMaxJobOutputBytes.
  ASSERT_EQ(out.size(), kMaxJobOutputBytes + note.size());
  EXPECT_EQ(out.find_first_not_of('\n'), kMaxJobOutputBytes);
  EXPECT_EQ(out.substr(kMaxJobOutputBytes), note);
}

}  // namespace
}  // namespace vktest
