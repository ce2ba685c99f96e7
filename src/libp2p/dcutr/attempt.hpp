// The DCUtR exchange without I/O. The side that accepted the relayed connection (the
// initiator) sends CONNECT, times the answer, sends SYNC and dials after half the round trip;
// the other side (the responder) answers CONNECT with its own and dials when SYNC arrives.
// Messages in and out are the bodies without their length prefix.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/dcutr/addresses.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellumark::libp2p::dcutr {

using Clock = std::chrono::steady_clock;

class InitiatorAttempt {
 public:
  enum class State { Idle, AwaitingConnect, Synced, Failed };

  // `local`: our addresses to offer; `max_dial_delay` caps the wait before our dial.
  InitiatorAttempt(PeerId peer, std::vector<Multiaddr> local, AddressPolicy policy,
                   Clock::duration max_dial_delay = std::chrono::seconds(5));

  // The CONNECT to send; the round trip is timed from `now`.
  std::vector<std::uint8_t> start(Clock::time_point now);

  struct Sync {
    std::vector<std::uint8_t> message;  // the SYNC to send
    Clock::duration rtt;
    Clock::duration dial_delay;        // half the round trip: then dial
    std::vector<Multiaddr> peer_addrs;  // where to dial (as the upgrade's listener)
  };
  // The peer's answer. Anything but a CONNECT with an address we can dial fails the attempt.
  Result<Sync> on_message(std::span<const std::uint8_t> bytes, Clock::time_point now);

  State state() const { return state_; }

 private:
  PeerId peer_;
  std::vector<Multiaddr> local_;
  AddressPolicy policy_;
  Clock::duration max_dial_delay_;
  Clock::time_point sent_at_{};
  State state_ = State::Idle;
};

class ResponderAttempt {
 public:
  enum class State { AwaitingConnect, AwaitingSync, Dialing, Failed };

  ResponderAttempt(PeerId peer, AddressPolicy policy) : peer_(std::move(peer)), policy_(policy) {}

  // The peer's CONNECT; returns our CONNECT (offering `local`) to send back.
  Result<std::vector<std::uint8_t>> on_connect(std::span<const std::uint8_t> bytes,
                                               const std::vector<Multiaddr>& local);
  // The peer's SYNC; returns the addresses to dial now (as the upgrade's dialer).
  Result<std::vector<Multiaddr>> on_sync(std::span<const std::uint8_t> bytes);

  State state() const { return state_; }

 private:
  PeerId peer_;
  AddressPolicy policy_;
  std::vector<Multiaddr> peer_addrs_;
  State state_ = State::AwaitingConnect;
};

// The initiator's attempts: a failed attempt is retried until `max_attempts` have failed,
// unless the failure is one that another attempt cannot mend.
class Attempts {
 public:
  explicit Attempts(std::size_t max_attempts) : max_(max_attempts == 0 ? 1 : max_attempts) {}

  // Starts the next attempt; returns its number (1-based).
  std::size_t begin() { return ++started_; }
  // Records the current attempt's failure; true when another attempt should follow.
  bool failed(std::string error, bool retryable = true);
  std::size_t started() const { return started_; }
  // "attempt 1: ...; attempt 2: ..." after the last failure.
  std::string error_text() const;

 private:
  std::size_t max_;
  std::size_t started_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace vellumark::libp2p::dcutr
