/*
 * Turns the optional duration and data fields of a relay's message into a CircuitLimit, and
 * renders such a limit as readable text.
 */
#include "libp2p/relay/limit.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::relay {

CircuitLimit limit_from_wire(std::optional<std::uint32_t> duration, std::optional<std::uint64_t> data) {
  CircuitLimit out;
  if (duration && *duration != 0) {
    // Widened to 64 bits so that adding 999 cannot wrap for values near the 32-bit maximum; 120001
    // gives 121000 / 1000 = 121 s.
    std::uint64_t seconds = *duration;
    if (seconds > kMaxDurationSeconds) {
      // Milliseconds (see kMaxDurationSeconds); rounded up so that a limit never reads as zero.
      seconds = (seconds + 999) / 1000;
    }
    out.duration = std::chrono::seconds(seconds);
  }
  if (data && *data != 0) out.data = *data;
  return out;
}

std::string describe(const CircuitLimit& limit) {
  if (limit.unlimited()) return "none";
  std::string out;
  if (limit.duration) out = fmt::format("duration {}s", limit.duration->count());
  if (limit.data) out += fmt::format("{}data {} bytes", out.empty() ? "" : ", ", *limit.data);
  return out;
}

}  // namespace vellumark::libp2p::relay
