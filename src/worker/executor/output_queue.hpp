// The per-job output queue: printed lines flow from a runner (and the tasks it starts)
// to the executor. Senders are copyable handles; when the last one is released the
// receiver sees the end of the output, after every line that was sent before.
//
// A queue may carry a byte budget: once the lines accepted so far reach it, further
// lines are dropped (and counted) instead of queued, so a job that prints without end
// cannot grow the worker's memory. Status lines of the runner itself bypass the budget.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace vellumark::worker {

inline constexpr std::size_t kOutputQueueCapacity = 1024;
inline constexpr std::size_t kUnlimitedOutput = std::numeric_limits<std::size_t>::max();

// What the byte budget turned away.
struct DroppedOutput {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;  // line bytes, without terminators
};

class OutputQueue;

class OutputSender {
 public:
  OutputSender() = default;

  // Queues one line, waiting while the queue is full. False when the receiver is gone.
  // A line that does not fit the queue's byte budget is dropped and counted (still true).
  boost::asio::awaitable<bool> send(std::string line) const;

  // Like send, but never dropped by the byte budget: for the runner's own few status lines.
  boost::asio::awaitable<bool> send_status(std::string line) const;

  // Counts a line the producer discarded itself (for example one too long to hold).
  void note_dropped(std::size_t bytes) const;

  explicit operator bool() const { return static_cast<bool>(state_); }
  // Drops this handle early (the same as destroying it).
  void release() { state_.reset(); }

 private:
  friend class OutputQueue;
  struct State;
  explicit OutputSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  boost::asio::awaitable<bool> push(std::string line) const;
  std::shared_ptr<State> state_;
};

class OutputQueue {
 public:
  // max_bytes: budget for the sum of line sizes plus one separator byte per line.
  explicit OutputQueue(const boost::asio::any_io_executor& ex, std::size_t capacity = kOutputQueueCapacity,
                       std::size_t max_bytes = kUnlimitedOutput);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // The one sender this queue hands out; copy it to give other tasks their own.
  // Call once: the queue keeps no sender of its own.
  OutputSender take_sender();

  // Next line, or nullopt once every sender has been released and the queue is drained.
  boost::asio::awaitable<std::optional<std::string>> receive();

  // Lines the byte budget (or a producer) dropped so far.
  DroppedOutput dropped() const;
  std::size_t max_bytes() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool ended_ = false;
};

}  // namespace vellumark::worker
