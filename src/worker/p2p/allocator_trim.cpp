/*
 * Turns falling connection counts into one trim deadline: connections() notes the closes,
 * next_due() computes the deadline and take_due() clears it.
 */
#include "worker/p2p/allocator_trim.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellumark::worker::p2p {

void AllocatorTrim::connections(std::size_t count, Clock::time_point now) {
  if (count < last_count_) {
    if (!first_close_) first_close_ = now;
    last_close_ = now;
  }
  last_count_ = count;
}

std::optional<AllocatorTrim::Clock::time_point> AllocatorTrim::next_due() const {
  if (!first_close_) return std::nullopt;
  // Closes at 0 s and 1 s give 3 s; one every second from 0 s gives 30 s.
  return std::min(last_close_ + kAllocatorTrimQuiet, *first_close_ + kAllocatorTrimMaxWait);
}

bool AllocatorTrim::take_due(Clock::time_point now) {
  auto due = next_due();
  if (!due || now < *due) return false;
  first_close_.reset();
  return true;
}

void trim_allocator() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vellumark::worker::p2p
