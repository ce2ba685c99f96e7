// Coroutine drivers of multistream-select over a ByteStream. Each returns the agreed protocol
// and a stream to go on with; bytes read past the negotiation are replayed by that stream.
#pragma once

#include "common/error.hpp"
#include "libp2p/core/forwarding_stream.hpp"
#include "libp2p/multistream/negotiator.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vellumark::libp2p::multistream {

struct Negotiated {
  std::string protocol;
  ByteStreamPtr stream;
};

struct DialerOptions {
  Limits limits;
  // With exactly one protocol, send the header and the proposal and return at once; the
  // listener's confirmation is read with the first read of the returned stream (rust-libp2p's
  // V1Lazy), which saves a round trip before the first data.
  bool lazy = true;
  // Bounds the whole negotiation (not the lazy confirmation, which the next layer's reads bound).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

struct ListenerDriverOptions {
  ListenerOptions listener;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

boost::asio::awaitable<Result<Negotiated>> select_dialer(ByteStreamPtr stream, std::vector<std::string> protocols,
                                                         DialerOptions options = {});

boost::asio::awaitable<Result<Negotiated>> select_listener(ByteStreamPtr stream, std::vector<std::string> supported,
                                                           ListenerDriverOptions options = {});

// The stream a lazy dialer returns: writes go straight through; the first read first reads
// and checks the listener's answer. A refusal fails that read (protocol_not_supported; a
// malformed answer gives bad_message) and confirmation_error() tells why.
class LazyDialerStream final : public ForwardingStream {
 public:
  LazyDialerStream(ByteStreamPtr inner, Dialer dialer) : ForwardingStream(std::move(inner)), dialer_(std::move(dialer)) {}

  // Once confirmed and past the bytes read with the confirmation, reads go straight below.
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer buf) override {
    if (dialer_.outcome() == Outcome::Agreed && offset_ == leftover_.size()) return inner_->read_some(buf);
    return confirm_and_read(buf);
  }

  // Reads until the listener has confirmed (or refused) the protocol.
  boost::asio::awaitable<Result<void>> confirm();
  bool confirmed() const { return dialer_.outcome() == Outcome::Agreed; }
  const Error& confirmation_error() const { return error_; }

 private:
  boost::asio::awaitable<IoResult> confirm_and_read(boost::asio::mutable_buffer buf);

  Dialer dialer_;
  std::vector<std::uint8_t> leftover_;
  std::size_t offset_ = 0;
  boost::system::error_code io_error_;
  Error error_;
};

// Waits for a lazy dialer's confirmation; returns at once for any other stream.
boost::asio::awaitable<Result<void>> await_confirmation(ByteStream& stream);

}  // namespace vellumark::libp2p::multistream
