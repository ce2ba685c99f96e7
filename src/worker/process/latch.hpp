// A one-shot flag, set from any thread and seen on any strand: the shutdown path uses one
// to end the running job and another to learn that the executor has finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vellumark::worker {

class Latch {
 public:
  // Keeps a registration alive; dropping it withdraws the callback.
  using Registration = std::shared_ptr<void>;

  // Sets the flag; callbacks registered until now run once each, on their own executors.
  void set();
  bool is_set() const;

  // Posts `f` to `ex` when the flag is set (at once when it already is), unless the
  // returned registration has been dropped by then.
  [[nodiscard]] Registration on_set(boost::asio::any_io_executor ex, std::function<void()> f);

  // Completes once the flag is set.
  boost::asio::awaitable<void> wait();

 private:
  struct Entry;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace vellumark::worker
