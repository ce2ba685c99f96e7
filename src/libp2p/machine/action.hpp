// The shape every sans-I/O protocol core has: it never touches a socket, a timer or a queue.
// It answers next_action(now) with one Action and is told how that action went:
//
//   Read{into}        read some bytes into `into`         -> on_read(n) or on_error(e)
//   Write{bytes}      write all of `bytes`                -> on_written() or on_error(e)
//   CloseWrite{}      end our direction of the stream     -> on_written() or on_error(e)
//   Reset{}           tear the stream down                (nothing; ask again)
//   WaitUntil{when}   until `when` or a wake-up           -> on_wake(now)
//   Emit{event}       hand an event to the owner          (nothing; ask again)
//   Done{}            the exchange is over
//
// deadline() is the time by which the stream work must end: the runner resets the stream then,
// and the failing operation reaches on_error with ErrorKind::Timeout. Errors carry their kind
// (EndOfStream, Reset, ConnectionClosed, Timeout, ...), so a machine decides on values only.
// Buffers in Read and Write belong to the machine and stay valid until it is told the outcome.
// runner.hpp carries the actions out on a ByteStream; tests feed bytes, errors and time directly.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace vellumark::libp2p::machine {

using Clock = std::chrono::steady_clock;

struct Read {
  std::span<std::uint8_t> into;
};
struct Write {
  std::span<const std::uint8_t> bytes;
};
struct CloseWrite {};
struct Reset {};
struct WaitUntil {
  Clock::time_point when;
};
template <class E>
struct Emit {
  E event;
};
struct Done {};

template <class E>
using Action = std::variant<Read, Write, CloseWrite, Reset, WaitUntil, Emit<E>, Done>;

// No deadline: the stream work may take as long as it takes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

template <class M>
concept StreamMachine = requires(M m, const M cm, Clock::time_point t, std::size_t n, Error e) {
  typename M::Event;
  { m.next_action(t) } -> std::same_as<Action<typename M::Event>>;
  { cm.deadline() } -> std::same_as<Clock::time_point>;
  m.on_read(n);
  m.on_written();
  m.on_wake(t);
  m.on_error(std::move(e));
};

}  // namespace vellumark::libp2p::machine
