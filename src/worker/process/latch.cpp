/*
 * Keeps a one-way flag and weak references to the callbacks waiting for it, both guarded by one
 * mutex. Setting the flag and registering a callback take the same lock, so a callback is either
 * listed in time or posted at registration. Callbacks are posted to their executors, not run under
 * the lock.
 */
#include "worker/process/latch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vellumark::worker {

namespace asio = boost::asio;

struct Latch::Entry {
  asio::any_io_executor ex;
  std::function<void()> f;
};

void Latch::set() {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    for (auto& w : entries_) {
      if (auto e = w.lock()) due.push_back(std::move(e));
    }
    entries_.clear();
  }
  for (auto& e : due) {
    // Only a weak reference travels with the post, so a registration dropped before the handler
    // runs still withdraws its callback.
    std::weak_ptr<Entry> weak = e;
    asio::post(e->ex, [weak] {
      if (auto live = weak.lock()) live->f();
    });
  }
}

bool Latch::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

Latch::Registration Latch::on_set(asio::any_io_executor ex, std::function<void()> f) {
  auto entry = std::make_shared<Entry>(Entry{std::move(ex), std::move(f)});
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (set_) {
      now = true;
    } else {
      // Withdrawn registrations are swept here, so the list stays as long as the live ones.
      std::erase_if(entries_, [](const std::weak_ptr<Entry>& w) { return w.expired(); });
      entries_.push_back(entry);
    }
  }
  if (now) {
    std::weak_ptr<Entry> weak = entry;
    asio::post(entry->ex, [weak] {
      if (auto live = weak.lock()) live->f();
    });
  }
  return entry;
}

asio::awaitable<void> Latch::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  // Registering before the first is_set check means a set in between still cancels the timer. The
  // weak pointer lets a late callback find the timer gone.
  auto registration = on_set(ex, [weak] {
    if (auto t = weak.lock()) t->cancel();
  });
  while (!is_set()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vellumark::worker
