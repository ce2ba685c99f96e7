// The two queues between the network task and the executor: jobs in, outcomes out.
// Both are bounded Asio concurrent channels (32 entries) wrapped in ends that say who
// holds what: releasing the last sender ends the queue after everything sent before
// (the receiver drains it, then sees the end); releasing the receiver makes every later
// send fail, so the sender learns that its peer is gone.
#pragma once

#include "common/messages/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace vellumark::worker {

// The executor's report on one job.
struct JobOutcome {
  std::string job_id;
  std::string output;
  bool success = false;
  bool timed_out = false;  // for the operator's figures only; not sent
};

inline constexpr std::size_t kJobQueueCapacity = 32;
inline constexpr std::size_t kResultQueueCapacity = 32;

template <class T>
using QueueChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class QueueReceiver;

// Sending end. Copies share one handle; the queue ends when the last copy is released.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;

  // Offers a value without waiting: false when the queue is full or the receiver is gone.
  bool try_send(T value) const {
    return state_ && state_->channel->try_send(boost::system::error_code{}, std::move(value));
  }

  // Queues a value, waiting while the queue is full. False when the receiver is gone.
  boost::asio::awaitable<bool> send(T value) const {
    if (!state_) co_return false;
    auto& ch = *state_->channel;
    if (ch.try_send(boost::system::error_code{}, std::move(value))) co_return true;
    if (!ch.is_open()) co_return false;
    auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(value),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // False once the receiver has been released.
  bool receiver_alive() const { return state_ && state_->channel->is_open(); }

  explicit operator bool() const { return static_cast<bool>(state_); }
  void release() { state_.reset(); }

 private:
  template <class U>
  friend struct QueueEnds;
  struct State {
    std::shared_ptr<QueueChannel<T>> channel;
    ~State() {
      // The end marker goes behind every value already queued; it completes in the
      // background (keeping the channel alive) so that releasing never blocks. It is sent
      // from the channel's executor, never from here: while the run time is torn down a
      // channel may be left with stale state, and a send from a destructor would crash.
      auto ch = channel;
      if (!ch->is_open()) return;
      boost::asio::post(ch->get_executor(),
                        [ch] { ch->async_send(boost::asio::error::eof, T{}, [ch](boost::system::error_code) {}); });
    }
  };
  explicit QueueSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Receiving end: one owner, move-only. Destroying it closes the queue.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&& o) noexcept : channel_(std::move(o.channel_)), ended_(o.ended_) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      channel_ = std::move(o.channel_);
      ended_ = o.ended_;
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Next value, or nullopt once every sender is released and the queue is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!channel_ || ended_) co_return std::nullopt;
    // Held for the wait: close() from elsewhere may drop the member meanwhile.
    auto channel = channel_;
    boost::system::error_code ec;
    T value{};
    bool got = channel->try_receive([&](boost::system::error_code e, T v) {
      ec = e;
      value = std::move(v);
    });
    if (!got) {
      std::tie(ec, value) = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (ec) {
      // End marker, or the queue was closed: either way nothing more will come. A
      // cancelled wait is not the end, though.
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled) {
        co_return std::nullopt;
      }
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
  }

  // A value if one is waiting now; nullopt when the queue is empty or has ended.
  std::optional<T> try_receive() {
    if (!channel_ || ended_) return std::nullopt;
    std::optional<T> out;
    channel_->try_receive([&](boost::system::error_code e, T v) {
      if (e) {
        ended_ = true;
      } else {
        out = std::move(v);
      }
    });
    return out;
  }

  // True once the end of the queue has been seen.
  bool ended() const { return !channel_ || ended_; }

  // Releases this end: later sends fail and queued values are discarded.
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }

 private:
  template <class U>
  friend struct QueueEnds;
  explicit QueueReceiver(std::shared_ptr<QueueChannel<T>> ch) : channel_(std::move(ch)) {}
  std::shared_ptr<QueueChannel<T>> channel_;
  bool ended_ = false;
};

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;

  static QueueEnds make(const boost::asio::any_io_executor& ex, std::size_t capacity) {
    auto ch = std::make_shared<QueueChannel<T>>(ex, capacity);
    auto state = std::make_shared<typename QueueSender<T>::State>();
    state->channel = ch;
    return QueueEnds{QueueSender<T>(std::move(state)), QueueReceiver<T>(std::move(ch))};
  }
};

using JobSender = QueueSender<messages::JobAssignment>;
using JobReceiver = QueueReceiver<messages::JobAssignment>;
using ResultSender = QueueSender<JobOutcome>;
using ResultReceiver = QueueReceiver<JobOutcome>;

// The job queue (network task -> executor), 32 entries.
inline QueueEnds<messages::JobAssignment> make_job_queue(const boost::asio::any_io_executor& ex) {
  return QueueEnds<messages::JobAssignment>::make(ex, kJobQueueCapacity);
}

// The result queue (executor -> network task), 32 entries.
inline QueueEnds<JobOutcome> make_result_queue(const boost::asio::any_io_executor& ex) {
  return QueueEnds<JobOutcome>::make(ex, kResultQueueCapacity);
}

}  // namespace vellumark::worker
