/*
 * Wraps a byte stream so that a data budget and an optional timer can end it. Reads and writes
 * pass through to the inner stream and are charged to the budget; going past it, or the timer
 * firing, records a LimitError in state shared with the timer handler and closes the inner stream.
 * From then on reads and writes report the recorded error instead of the inner stream's own
 * result. A limit with neither part set adds no wrapper.
 */
#include "libp2p/relay/limited_stream.hpp"

#include "common/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace vellumark::libp2p::relay {

namespace asio = boost::asio;

namespace {

class LimitCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay limit"; }
  std::string message(int ev) const override {
    switch (static_cast<LimitError>(ev)) {
      case LimitError::DataLimit: return "relayed connection reached its data limit";
      case LimitError::DurationLimit: return "relayed connection reached its duration limit";
    }
    return "relay limit";
  }
};

class LimitedStream final : public ByteStream {
 public:
  LimitedStream(ByteStreamPtr inner, const CircuitLimit& limit)
      : inner_(std::move(inner)), budget_(limit.data), shared_(std::make_shared<Shared>()) {
    shared_->inner = inner_.get();
    if (limit.duration) {
      timer_ = std::make_shared<asio::steady_timer>(inner_->get_executor(), *limit.duration);
      // The handler holds the shared state and the timer, not this object, so it can run after the
      // stream is destroyed. Cancelling cannot recall a handler already queued with success, so
      // the destructor also nulls the inner pointer tested here.
      timer_->async_wait([shared = shared_, timer = timer_](boost::system::error_code ec) {
        if (ec || shared->inner == nullptr) return;
        shared->ended = LimitError::DurationLimit;
        VK_DEBUG("libp2p::relay", "relayed connection reached its duration limit");
        shared->inner->close();
      });
    }
  }
  ~LimitedStream() override {
    shared_->inner = nullptr;
    if (timer_) timer_->cancel();
  }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (shared_->ended) co_return IoResult{*shared_->ended, 0};
    auto r = co_await inner_->read_some(buf);
    // Checked again because the timer can close the stream while this read is suspended; the
    // caller then sees the limit, not the error the close caused.
    if (shared_->ended) co_return IoResult{*shared_->ended, 0};
    // With a limit of 100 and 90 already received, 10 more bytes pass, but 20 end the stream and
    // the caller gets none of them.
    if (!r.ec && !budget_.charge_received(r.bytes)) co_return end(LimitError::DataLimit);
    co_return r;
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (shared_->ended) co_return IoResult{*shared_->ended, 0};
    // Charged before writing, so a buffer that would pass the limit is not sent even in part.
    if (!budget_.charge_sent(buf.size())) co_return end(LimitError::DataLimit);
    auto r = co_await inner_->write(buf);
    if (shared_->ended) co_return IoResult{*shared_->ended, r.bytes};
    co_return r;
  }

  asio::awaitable<boost::system::error_code> close_write() override { return inner_->close_write(); }
  void close() override { inner_->close(); }

 private:
  struct Shared {
    ByteStream* inner = nullptr;  // null once the stream is gone
    std::optional<LimitError> ended;
  };

  IoResult end(LimitError why) {
    VK_DEBUG("libp2p::relay", "relayed connection reached its data limit", kv("sent", budget_.sent()),
             kv("received", budget_.received()));
    shared_->ended = why;
    inner_->close();
    return IoResult{why, 0};
  }

  ByteStreamPtr inner_;
  DataBudget budget_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

const boost::system::error_category& limit_category() {
  static const LimitCategory category;
  return category;
}

ByteStreamPtr limit_stream(ByteStreamPtr inner, const CircuitLimit& limit) {
  if (limit.unlimited()) return inner;
  return std::make_unique<LimitedStream>(std::move(inner), limit);
}

}  // namespace vellumark::libp2p::relay
