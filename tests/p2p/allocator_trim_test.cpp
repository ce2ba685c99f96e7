// When the heap freed by closed connections is handed back: after a quiet moment once
// connections closed, bounded under steady churn, never while nothing closed.
#include "worker/p2p/allocator_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vellumark::worker::p2p {
namespace {

using TrimMs = std::chrono::milliseconds;
using TrimClock = AllocatorTrim::Clock;

struct ConnectionCountAt {
  int at_ms;          // since the start
  std::size_t count;  // connections established then
};

struct TrimCase {
  const char* name;
  std::vector<ConnectionCountAt> steps;
  std::optional<int> due_ms;  // when the trim is due after the steps; none: nothing to trim
};

TEST(AllocatorTrim, IsDueAfterConnectionsCloseAndOnlyThen) {
  const auto quiet = std::chrono::duration_cast<TrimMs>(kAllocatorTrimQuiet).count();
  const auto max_wait = std::chrono::duration_cast<TrimMs>(kAllocatorTrimMaxWait).count();
  const std::vector<TrimCase> cases = {
      {"nothing ever connected", {{0, 0}, {1000, 0}}, std::nullopt},
      {"connections only opened", {{0, 1}, {1000, 300}, {2000, 300}}, std::nullopt},
      {"one close", {{0, 5}, {1000, 4}}, static_cast<int>(1000 + quiet)},
      {"closing goes on: the quiet starts at the last close", {{0, 5}, {1000, 4}, {1500, 2}},
       static_cast<int>(1500 + quiet)},
      {"new connections do not delay it", {{0, 5}, {1000, 4}, {1500, 9}}, static_cast<int>(1000 + quiet)},
      {"steady churn: at most the longest wait after the first close",
       {{0, 5}, {1000, 4}, {1000 + static_cast<int>(max_wait) - 100, 3}}, static_cast<int>(1000 + max_wait)},
  };
  const auto t0 = TrimClock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorTrim trim;
    for (const auto& s : c.steps) trim.connections(s.count, t0 + TrimMs(s.at_ms));
    auto due = trim.next_due();
    ASSERT_EQ(due.has_value(), c.due_ms.has_value());
    if (!due) continue;
    EXPECT_EQ(*due, t0 + TrimMs(*c.due_ms));
    EXPECT_FALSE(trim.take_due(*due - TrimMs(1)));
    EXPECT_TRUE(trim.take_due(*due));
    // Taken: nothing more until connections close again.
    EXPECT_FALSE(trim.next_due().has_value());
    EXPECT_FALSE(trim.take_due(*due + std::chrono::hours(1)));
  }
}

TEST(AllocatorTrim, ClosingAgainAfterATrimSchedulesTheNext) {
  AllocatorTrim trim;
  const auto t0 = TrimClock::now();
  trim.connections(10, t0);
  trim.connections(2, t0 + TrimMs(10));
  ASSERT_TRUE(trim.take_due(t0 + TrimMs(10) + kAllocatorTrimQuiet));
  const auto later = t0 + std::chrono::minutes(5);
  trim.connections(8, later);
  EXPECT_FALSE(trim.next_due().has_value());
  trim.connections(1, later + TrimMs(10));
  EXPECT_EQ(trim.next_due(), later + TrimMs(10) + kAllocatorTrimQuiet);
}

}  // namespace
}  // namespace vellumark::worker::p2p
