#include "worker/executor/output_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace vellumark::worker {

namespace asio = boost::asio;

struct OutputQueue::Shared {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  Shared(const asio::any_io_executor& ex, std::size_t capacity, std::size_t limit)
      : channel(ex, capacity), max_bytes(limit) {}
  Channel channel;
  const std::size_t max_bytes;
  std::atomic<std::size_t> used{0};
  std::atomic<std::uint64_t> dropped_lines{0};
  std::atomic<std::uint64_t> dropped_bytes{0};

  // Reserves room for one line; false when the budget cannot hold it.
  bool charge(std::size_t line_size) {
    if (max_bytes == kUnlimitedOutput) return true;
    std::size_t cost = line_size + 1;
    std::size_t cur = used.load(std::memory_order_relaxed);
    do {
      if (cost > max_bytes || cur > max_bytes - cost) return false;
    } while (!used.compare_exchange_weak(cur, cur + cost, std::memory_order_relaxed));
    return true;
  }
  void count_dropped(std::size_t bytes) {
    dropped_lines.fetch_add(1, std::memory_order_relaxed);
    dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
};

struct OutputSender::State {
  std::shared_ptr<OutputQueue::Shared> shared;
  ~State() {
    // Queue the end marker behind every line already sent. The send must not block a
    // destructor, so it completes in the background and keeps the queue alive until then.
    // It starts on the channel's executor, never here: while the run time is torn down a
    // channel may be left with stale state, and a send from a destructor would crash.
    auto sh = shared;
    if (!sh->channel.is_open()) return;
    asio::post(sh->channel.get_executor(),
               [sh] { sh->channel.async_send(asio::error::eof, std::string{}, [sh](boost::system::error_code) {}); });
  }
};

asio::awaitable<bool> OutputSender::push(std::string line) const {
  auto& ch = state_->shared->channel;
  // Fast path without a round trip through the executor while there is room.
  if (ch.try_send(boost::system::error_code{}, std::move(line))) co_return true;
  if (!ch.is_open()) co_return false;
  auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(line), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> OutputSender::send(std::string line) const {
  if (!state_) co_return false;
  if (!state_->shared->charge(line.size())) {
    state_->shared->count_dropped(line.size());
    co_return state_->shared->channel.is_open();
  }
  co_return co_await push(std::move(line));
}

asio::awaitable<bool> OutputSender::send_status(std::string line) const {
  if (!state_) co_return false;
  co_return co_await push(std::move(line));
}

void OutputSender::note_dropped(std::size_t bytes) const {
  if (state_) state_->shared->count_dropped(bytes);
}

OutputQueue::OutputQueue(const asio::any_io_executor& ex, std::size_t capacity, std::size_t max_bytes)
    : shared_(std::make_shared<Shared>(ex, capacity, max_bytes)) {}

OutputQueue::~OutputQueue() {
  // Senders still alive find the queue closed and drop their lines.
  shared_->channel.close();
}

OutputSender OutputQueue::take_sender() {
  auto state = std::make_shared<OutputSender::State>();
  state->shared = shared_;
  return OutputSender(std::move(state));
}

asio::awaitable<std::optional<std::string>> OutputQueue::receive() {
  if (ended_) co_return std::nullopt;
  boost::system::error_code ec;
  std::string line;
  bool got = shared_->channel.try_receive([&](boost::system::error_code e, std::string l) {
    ec = e;
    line = std::move(l);
  });
  if (!got) std::tie(ec, line) = co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(line);
}

DroppedOutput OutputQueue::dropped() const {
  return DroppedOutput{shared_->dropped_lines.load(std::memory_order_relaxed),
                       shared_->dropped_bytes.load(std::memory_order_relaxed)};
}

std::size_t OutputQueue::max_bytes() const { return shared_->max_bytes; }

}  // namespace vellumark::worker
