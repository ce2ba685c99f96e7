// The owner's event queue and the sinks protocols post into.
//
// The owner (the network task) defines one variant of every event it wants, makes one
// EventQueue of it, and hands each protocol a sink made with sink_into<ProtocolEvent>(queue).
// Everything runs on one strand, so the queue needs no lock.
//
// Bounded: producers are coroutines of the host (connection and stream tasks) and wait with
// co_await sink(event) while the queue is full. Methods the owner calls never wait on the
// queue: they report immediate failures as return values, and anything later through these
// coroutines. So the owner, the only consumer, can never deadlock against itself.
#pragma once

#include "libp2p/core/notifier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vellumark::libp2p {

template <class E>
class EventQueue {
 public:
  EventQueue(boost::asio::any_io_executor ex, std::size_t capacity)
      : state_(std::make_shared<State>(ex, capacity == 0 ? 1 : capacity)) {}

  // Waits while the queue is full; drops the event once the queue is closed.
  boost::asio::awaitable<void> send(E event) {
    auto st = state_;
    while (!st->closed && st->items.size() >= st->capacity) co_await st->space.wait();
    if (st->closed) co_return;
    st->items.push_back(std::move(event));
    st->ready.notify();
  }

  // Adds without waiting, beyond the capacity if need be; for the rare producer that cannot
  // wait (a destructor). Returns false once closed.
  bool post(E event) {
    if (state_->closed) return false;
    state_->items.push_back(std::move(event));
    state_->ready.notify();
    return true;
  }

  // The next event; nullopt once closed and drained.
  boost::asio::awaitable<std::optional<E>> receive() {
    auto st = state_;
    while (st->items.empty()) {
      if (st->closed) co_return std::nullopt;
      co_await st->ready.wait();
    }
    std::optional<E> e(std::move(st->items.front()));
    st->items.pop_front();
    st->space.notify();
    co_return e;
  }

  std::optional<E> try_receive() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<E> e(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->space.notify();
    return e;
  }

  void close() {
    state_->closed = true;
    state_->ready.notify();
    state_->space.notify();
  }

  std::size_t size() const { return state_->items.size(); }
  bool closed() const { return state_->closed; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::size_t cap)
        : capacity(cap), ready(ex), space(ex) {}
    std::size_t capacity;
    std::deque<E> items;
    bool closed = false;
    Notifier ready;  // an event was queued, or the queue closed
    Notifier space;  // an event was taken, or the queue closed
  };

  std::shared_ptr<State> state_;
};

// Where a protocol posts its events: co_await sink(event).
template <class E>
using EventSink = std::function<boost::asio::awaitable<void>(E)>;

namespace detail {
template <class Variant, class E>
boost::asio::awaitable<void> send_into(EventQueue<Variant> queue, E event) {
  auto op1 = queue.send(Variant(std::move(event)));
  co_await std::move(op1);
}
}  // namespace detail

// A sink that wraps each event into the owner's variant. The queue is shared, not borrowed.
template <class E, class Variant>
EventSink<E> sink_into(EventQueue<Variant> queue) {
  return [queue](E e) { return detail::send_into<Variant, E>(queue, std::move(e)); };
}

// A sink that forgets everything (tests, protocols whose events nobody wants).
template <class E>
EventSink<E> discard_sink() {
  return [](E) -> boost::asio::awaitable<void> { co_return; };
}

}  // namespace vellumark::libp2p
