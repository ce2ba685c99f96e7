// Ping on one stream, sans-I/O, in the machine shape of libp2p/machine/action.hpp: one ping
// (write 32 bytes, read the echo, check it) and the echo side (read 32 bytes, write them back,
// until the stream ends or stays idle). Ping keeps the loop per connection, the stream reuse and
// the events; libp2p/machine/runner.hpp carries the actions out.
#pragma once

#include "common/error.hpp"
#include "libp2p/machine/action.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace vellumark::libp2p::ping {

inline constexpr std::size_t kPingSize = 32;
using Payload = std::array<std::uint8_t, kPingSize>;

// One ping, timed from `start` (opening the stream counts) and over at `deadline`. A failure that
// the deadline caused has kind Timeout ("ping timed out").
class PingExchange {
 public:
  using Event = std::monostate;  // the outcome is read with result()

  PingExchange(const Payload& payload, machine::Clock::time_point start, machine::Clock::time_point deadline)
      : payload_(payload), start_(start), deadline_(deadline) {}

  machine::Action<Event> next_action(machine::Clock::time_point now);
  machine::Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n) { have_ += n; }
  void on_written() { step_ = Step::ReadAnswer; }
  void on_wake(machine::Clock::time_point) {}
  void on_error(Error e);

  // The round-trip time or why the ping failed; empty until Done.
  const std::optional<Result<std::chrono::nanoseconds>>& result() const { return result_; }

 private:
  enum class Step { WritePing, ReadAnswer, Done };
  Payload payload_;
  Payload answer_{};
  std::size_t have_ = 0;
  machine::Clock::time_point start_;
  machine::Clock::time_point deadline_;
  Step step_ = Step::WritePing;
  std::optional<Result<std::chrono::nanoseconds>> result_;
};

// Echoes pings until the stream ends, fails, or no ping arrives for `idle_timeout` (then the
// stream is reset, not half-closed).
class EchoExchange {
 public:
  using Event = std::monostate;

  explicit EchoExchange(std::chrono::steady_clock::duration idle_timeout) : idle_timeout_(idle_timeout) {}

  machine::Action<Event> next_action(machine::Clock::time_point now);
  machine::Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n) { have_ += n; }
  void on_written();
  void on_wake(machine::Clock::time_point) {}
  void on_error(Error e);

 private:
  enum class Step { ReadPing, WriteEcho, CloseWrite, Done };
  std::chrono::steady_clock::duration idle_timeout_;
  Payload buf_{};
  std::size_t have_ = 0;
  bool waiting_ = false;  // a ping's read is under way (its idle deadline is set)
  machine::Clock::time_point deadline_ = machine::kNoDeadline;
  Step step_ = Step::ReadPing;
};

}  // namespace vellumark::libp2p::ping
