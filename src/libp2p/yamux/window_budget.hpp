// Receive window that every yamux session of a process may grant together: what peers can make
// us buffer stays under one figure however many connections they open. A share of it is kept
// for protected sessions (the peers the owner cannot do without): the others stop at
// limit - reserved, so however many peers hold idle streams, the protected ones find room.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vellumark::libp2p::yamux {

class WindowBudget {
 public:
  explicit WindowBudget(std::uint64_t limit, std::uint64_t reserved_for_protected = 0)
      : limit_(limit), reserved_(std::min(reserved_for_protected, limit)) {}

  // Takes up to `n`, returning how much was taken (0 when the budget is spent).
  std::uint64_t take_up_to(std::uint64_t n, bool is_protected = false) {
    const std::uint64_t ceiling = ceiling_for(is_protected);
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t got = std::min(n, ceiling - std::min(used, ceiling));
      if (got == 0) return 0;
      if (used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed)) return got;
    }
  }
  // Takes exactly `n` or nothing.
  bool take(std::uint64_t n, bool is_protected = false) {
    const std::uint64_t ceiling = ceiling_for(is_protected);
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (used + n > ceiling) return false;
      if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
    }
  }
  void give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t reserved() const { return reserved_; }

 private:
  std::uint64_t ceiling_for(bool is_protected) const { return is_protected ? limit_ : limit_ - reserved_; }

  const std::uint64_t limit_;
  const std::uint64_t reserved_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace vellumark::libp2p::yamux
