/*
 * Works out how long to wait before renewing a relay reservation or retrying a failed attempt; a
 * grant resets the failure count that drives the doubling.
 */
#include "libp2p/relay/reservation.hpp"

#include <algorithm>

namespace vellumark::libp2p::relay {

using std::chrono::steady_clock;

ReservationSchedule::Granted ReservationSchedule::accepted(std::uint64_t now_unix, std::uint64_t expire_unix) {
  // Read before the fields below are overwritten, or a first grant would pass for a renewal.
  bool renewed = active(now_unix);
  valid_ = true;
  valid_until_ = expire_unix;
  failures_ = 0;
  std::uint64_t left = expire_unix > now_unix ? expire_unix - now_unix : 0;
  // Bounded in seconds first, so that an absurd expiry cannot overflow the clock's type.
  auto max_s = std::chrono::duration_cast<std::chrono::seconds>(config_.max_renewal_delay).count();
  // 750 ms per second left is three quarters: 3600 s gives 2700 s.
  std::uint64_t wait_ms = std::min<std::uint64_t>(left, 2 * static_cast<std::uint64_t>(max_s) + 2) * 750;
  steady_clock::duration after = std::chrono::milliseconds(wait_ms);
  after = std::clamp(after, config_.min_renewal_delay, std::max(config_.min_renewal_delay, config_.max_renewal_delay));
  return Granted{renewed, after};
}

steady_clock::duration ReservationSchedule::failed() {
  steady_clock::duration d = config_.retry_initial;
  // With the default config: 2, 4, 8 and so on to 256 s, then 300 s.
  for (unsigned i = 0; i < failures_ && d < config_.retry_max; ++i) d *= 2;
  if (failures_ < 64) ++failures_;
  return std::min(d, config_.retry_max);
}

}  // namespace vellumark::libp2p::relay
