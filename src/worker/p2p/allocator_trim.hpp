// When to hand freed heap back to the system. Connections that come and go leave their buffers
// freed but still resident in the allocator's arenas (one per thread of the run time), so RSS
// would keep the high-water mark of every burst of peers. Once connections have closed and the
// closing has been quiet for kAllocatorTrimQuiet, the arenas are trimmed; under steady churn at
// most kAllocatorTrimMaxWait after the first close. Sans-I/O: the network loop feeds it the
// connection count after each turn and trims when it says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace vellumark::worker::p2p {

inline constexpr std::chrono::seconds kAllocatorTrimQuiet{2};
inline constexpr std::chrono::seconds kAllocatorTrimMaxWait{30};

class AllocatorTrim {
 public:
  using Clock = std::chrono::steady_clock;

  // The established connections now; fewer than last time means some closed.
  void connections(std::size_t count, Clock::time_point now);
  // When a trim is due, or none while nothing closed since the last.
  std::optional<Clock::time_point> next_due() const;
  // True when a trim is due at `now` (then none is due until connections close again).
  bool take_due(Clock::time_point now);

 private:
  std::size_t last_count_ = 0;
  std::optional<Clock::time_point> first_close_;
  Clock::time_point last_close_{};
};

// Returns freed heap to the system (glibc's malloc_trim; nothing elsewhere).
void trim_allocator();

}  // namespace vellumark::worker::p2p
