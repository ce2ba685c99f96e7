// The per-job output queue: printed lines flow from a runner (and the tasks it starts)
// to the executor. Senders are copyable handles; when the last one is released the
// receiver sees the end of the output, after every line that was sent before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vellumark::worker {

inline constexpr std::size_t kOutputQueueCapacity = 1024;

class OutputQueue;

class OutputSender {
 public:
  OutputSender() = default;

  // Queues one line, waiting while the queue is full. False when the receiver is gone.
  boost::asio::awaitable<bool> send(std::string line) const;

  explicit operator bool() const { return static_cast<bool>(state_); }
  // Drops this handle early (the same as destroying it).
  void release() { state_.reset(); }

 private:
  friend class OutputQueue;
  struct State;
  explicit OutputSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class OutputQueue {
 public:
  explicit OutputQueue(const boost::asio::any_io_executor& ex, std::size_t capacity = kOutputQueueCapacity);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // The one sender this queue hands out; copy it to give other tasks their own.
  // Call once: the queue keeps no sender of its own.
  OutputSender take_sender();

  // Next line, or nullopt once every sender has been released and the queue is drained.
  boost::asio::awaitable<std::optional<std::string>> receive();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  std::shared_ptr<Channel> channel_;
  bool ended_ = false;
};

}  // namespace vellumark::worker
