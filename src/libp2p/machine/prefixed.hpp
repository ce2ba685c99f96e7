// Machines (action.hpp) for protocols that send one unsigned-varint length-prefixed message per
// direction (identify, rendezvous): the reader of one such message, the receiving exchange
// (optional request out, one message in, half-close) and the sending one (one message out,
// half-close, then the remote's end).
#pragma once

#include "common/error.hpp"
#include "common/varint.hpp"
#include "libp2p/machine/action.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::libp2p::machine {

// Reads one length-prefixed message and nothing past it: the prefix a byte at a time, then the
// body. Lengths above `max_size` are TooLarge and nothing is allocated for them.
class PrefixedReader {
 public:
  explicit PrefixedReader(std::size_t max_size) : max_size_(max_size) {}

  // Where the next bytes go; empty once the message is complete or failed.
  std::span<std::uint8_t> space() {
    if (done_ || error_) return {};
    if (!in_body_) return std::span(prefix_).subspan(prefix_have_, 1);
    return std::span(body_).subspan(body_have_);
  }
  void advance(std::size_t n) {
    if (in_body_) {
      body_have_ += n;
      done_ = body_have_ == body_.size();
      return;
    }
    prefix_have_ += n;
    auto d = varint::decode_multiformat(std::span<const std::uint8_t>(prefix_.data(), prefix_have_));
    if (d.status == varint::DecodeStatus::Invalid) {
      error_ = make_error("invalid length prefix");
    } else if (d.status == varint::DecodeStatus::Incomplete) {
      if (prefix_have_ == prefix_.size()) error_ = make_error("length prefix too long");
    } else if (d.decoded.value > max_size_) {
      error_ = make_error(fmt::format("message of {} bytes exceeds the limit of {}", d.decoded.value, max_size_))
                   .with_kind(ErrorKind::TooLarge);
    } else {
      in_body_ = true;
      body_.resize(static_cast<std::size_t>(d.decoded.value));
      done_ = body_.empty();
    }
  }
  bool done() const { return done_; }
  const std::optional<Error>& error() const { return error_; }
  std::vector<std::uint8_t> take() { return std::move(body_); }

 private:
  std::size_t max_size_;
  std::array<std::uint8_t, varint::kMaxMultiformatBytes> prefix_{};
  std::size_t prefix_have_ = 0;
  bool in_body_ = false;
  std::vector<std::uint8_t> body_;
  std::size_t body_have_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

// The varint length and the message, for one write.
inline std::vector<std::uint8_t> length_prefixed(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(message.size() + varint::kMaxMultiformatBytes);
  varint::append(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// For ReceiveMessage<std::vector<std::uint8_t>>: the message as it came, decoded by the caller
// once the exchange (and its half-close) is over.
inline Result<std::vector<std::uint8_t>> undecoded(std::span<const std::uint8_t> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Writes `request` as it is (when not empty), reads one length-prefixed message, decodes it with
// `decode` and half-closes (a failed half-close does not matter: the answer is in). A message that
// does not decode ends the exchange without the half-close. The outcome is in result(); a failure
// the deadline caused has kind Timeout.
template <class T>
class ReceiveMessage {
 public:
  using Event = std::monostate;
  using Decode = Result<T> (*)(std::span<const std::uint8_t>);

  ReceiveMessage(std::vector<std::uint8_t> request, std::size_t max_size, Decode decode, Clock::time_point deadline)
      : request_(std::move(request)), reader_(max_size), decode_(decode), deadline_(deadline) {
    if (request_.empty()) step_ = Step::Read;
  }

  Action<Event> next_action(Clock::time_point) {
    switch (step_) {
      case Step::Write: return Write{request_};
      case Step::Read: return Read{reader_.space()};
      case Step::CloseWrite: return CloseWrite{};
      case Step::Done: break;
    }
    return Done{};
  }
  Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n) {
    reader_.advance(n);
    if (reader_.error()) {
      finish(*reader_.error());
    } else if (reader_.done()) {
      auto message = reader_.take();
      auto decoded = decode_(message);
      if (!decoded) {
        finish(decoded.error());
        return;
      }
      result_ = std::move(*decoded);
      step_ = Step::CloseWrite;
    }
  }
  void on_written() { step_ = step_ == Step::Write ? Step::Read : Step::Done; }
  void on_wake(Clock::time_point) {}
  void on_error(Error e) {
    if (step_ == Step::CloseWrite) {
      step_ = Step::Done;
    } else {
      finish(std::move(e));
    }
  }

  // The decoded message or why there is none; empty until Done.
  std::optional<Result<T>>& result() { return result_; }

 private:
  enum class Step { Write, Read, CloseWrite, Done };
  void finish(Error e) {
    result_ = std::move(e);
    step_ = Step::Done;
  }

  std::vector<std::uint8_t> request_;
  PrefixedReader reader_;
  Decode decode_;
  Clock::time_point deadline_;
  Step step_ = Step::Write;
  std::optional<Result<T>> result_;
};

// Writes one length-prefixed message and half-closes, then reads to the remote's end (at most
// `drain_limit` bytes, whatever it sends or however it ends), so dropping the stream afterwards
// closes it cleanly. failure() holds the failure of the write or the half-close, if any.
class SendMessage {
 public:
  using Event = std::monostate;

  SendMessage(std::span<const std::uint8_t> message, Clock::time_point deadline, std::size_t drain_limit = 64 * 1024)
      : out_(length_prefixed(message)), deadline_(deadline), drain_limit_(drain_limit) {}

  Action<Event> next_action(Clock::time_point) {
    switch (step_) {
      case Step::Write: return Write{out_};
      case Step::CloseWrite: return CloseWrite{};
      case Step::AwaitEnd: return Read{scratch_};
      case Step::Done: break;
    }
    return Done{};
  }
  Clock::time_point deadline() const { return deadline_; }
  void on_read(std::size_t n) {
    drained_ += n;
    if (drained_ > drain_limit_) step_ = Step::Done;
  }
  void on_written() { step_ = step_ == Step::Write ? Step::CloseWrite : Step::AwaitEnd; }
  void on_wake(Clock::time_point) {}
  void on_error(Error e) {
    if (step_ != Step::AwaitEnd) failure_ = std::move(e);
    step_ = Step::Done;
  }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  enum class Step { Write, CloseWrite, AwaitEnd, Done };
  std::vector<std::uint8_t> out_;
  Clock::time_point deadline_;
  std::size_t drain_limit_;
  std::size_t drained_ = 0;
  std::array<std::uint8_t, 1024> scratch_{};
  Step step_ = Step::Write;
  std::optional<Error> failure_;
};

}  // namespace vellumark::libp2p::machine
