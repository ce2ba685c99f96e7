// The end of a job's time limit on the monotonic clock, as both runners compute it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vellumark::worker {

// now + secs; none when that instant is past what the clock holds.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

}  // namespace vellumark::worker
