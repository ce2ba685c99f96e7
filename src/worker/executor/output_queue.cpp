#include "worker/executor/output_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumark::worker {

namespace asio = boost::asio;

struct OutputSender::State {
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>> channel;
  ~State() {
    // Queue the end marker behind every line already sent. The send must not block a
    // destructor, so it completes in the background and keeps the channel alive until then.
    auto ch = channel;
    if (!ch->is_open()) return;
    ch->async_send(asio::error::eof, std::string{}, [ch](boost::system::error_code) {});
  }
};

asio::awaitable<bool> OutputSender::send(std::string line) const {
  if (!state_) co_return false;
  auto [ec] = co_await state_->channel->async_send(boost::system::error_code{}, std::move(line),
                                                   asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

OutputQueue::OutputQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : channel_(std::make_shared<Channel>(ex, capacity)) {}

OutputQueue::~OutputQueue() {
  // Senders still alive find the queue closed and drop their lines.
  channel_->close();
}

OutputSender OutputQueue::take_sender() {
  auto state = std::make_shared<OutputSender::State>();
  state->channel = channel_;
  return OutputSender(std::move(state));
}

asio::awaitable<std::optional<std::string>> OutputQueue::receive() {
  if (ended_) co_return std::nullopt;
  auto [ec, line] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(line);
}

}  // namespace vellumark::worker
