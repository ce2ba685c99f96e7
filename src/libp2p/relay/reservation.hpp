// When to renew a reservation and when to try again after a failure, and whether a granted
// reservation renews a live one. No I/O: times come in as arguments.
#pragma once

#include <chrono>
#include <cstdint>

namespace vellumark::libp2p::relay {

struct ScheduleConfig {
  // Renewal never comes sooner than this, even when the relay grants a reservation that ends
  // at once (or says it ended already), so a relay cannot make us spin.
  std::chrono::steady_clock::duration min_renewal_delay = std::chrono::seconds(10);
  // Nor later than this, whatever expiry the relay names.
  std::chrono::steady_clock::duration max_renewal_delay = std::chrono::hours(1);
  // After a failed attempt the next one waits this long, doubling up to retry_max.
  std::chrono::steady_clock::duration retry_initial = std::chrono::seconds(2);
  std::chrono::steady_clock::duration retry_max = std::chrono::minutes(5);
};

class ReservationSchedule {
 public:
  explicit ReservationSchedule(ScheduleConfig config = {}) : config_(config) {}

  struct Granted {
    bool renewed;  // an earlier reservation at this relay was still valid
    std::chrono::steady_clock::duration renew_after;
  };

  // The relay granted a reservation until `expire_unix` (seconds). Renewal is due after three
  // quarters of the time left, within the configured bounds.
  Granted accepted(std::uint64_t now_unix, std::uint64_t expire_unix);

  // An attempt failed: the delay before the next one. A reservation granted earlier stays valid
  // until its expiry.
  std::chrono::steady_clock::duration failed();

  // The connection to the relay closed: its reservation is gone.
  void lost() { valid_ = false; }

  bool active(std::uint64_t now_unix) const { return valid_ && now_unix < valid_until_; }

 private:
  ScheduleConfig config_;
  bool valid_ = false;
  std::uint64_t valid_until_ = 0;
  unsigned failures_ = 0;
};

}  // namespace vellumark::libp2p::relay
