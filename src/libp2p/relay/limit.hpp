// The limits a relay applies to one relayed connection (duration, bytes per direction), and the
// accounting that tells when they are used up. No I/O here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellumark::libp2p::relay {

struct CircuitLimit {
  std::optional<std::chrono::seconds> duration;  // nullopt: no limit
  std::optional<std::uint64_t> data;             // bytes allowed in each direction; nullopt: no limit

  bool unlimited() const { return !duration && !data; }
  friend bool operator==(const CircuitLimit&, const CircuitLimit&) = default;
};

// Longest duration still read as seconds. The wire field is defined in seconds, and relays
// grant minutes (two minutes is the usual default), but js-libp2p relays write milliseconds
// there (120000 for their two minutes). No relay grants a circuit for more than a day, so a
// larger value is read as milliseconds: 120000 becomes 120 s instead of 33 hours. A
// millisecond value at or below this bound (under 86.4 s) is read as seconds and so as too
// long; the relay's own reset then ends the circuit, which the stack handles like any
// connection loss. Reading it the other way round would cut every honest relay's circuit a
// thousand times too early.
inline constexpr std::uint32_t kMaxDurationSeconds = 24 * 3600;

// The limit from the wire fields; zero means no limit for both.
CircuitLimit limit_from_wire(std::optional<std::uint32_t> duration, std::optional<std::uint64_t> data);

// "duration 120s, data 131072 bytes", "none".
std::string describe(const CircuitLimit& limit);

// Counts the bytes of one relayed connection in each direction against the data limit.
class DataBudget {
 public:
  explicit DataBudget(std::optional<std::uint64_t> limit) : limit_(limit) {}

  // Records `n` more bytes; false once the direction has gone past the limit (the bytes that
  // fit are still counted, the connection must close).
  bool charge_sent(std::uint64_t n) { return charge(sent_, n); }
  bool charge_received(std::uint64_t n) { return charge(received_, n); }

  // Whether `n` more bytes may be sent without going past the limit.
  bool may_send(std::uint64_t n) const { return !limit_ || n <= *limit_ - sent_; }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

 private:
  bool charge(std::uint64_t& counter, std::uint64_t n) {
    if (!limit_) {
      counter += n;
      return true;
    }
    if (n > *limit_ - counter) {
      counter = *limit_;
      return false;
    }
    counter += n;
    return true;
  }

  std::optional<std::uint64_t> limit_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace vellumark::libp2p::relay
