// Small helpers for protocols on streams: exact reads, unsigned-varint length-prefixed messages.
#pragma once

#include "common/error.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/core/io_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p {

// Reads exactly out.size() bytes; end of stream before that is an error ("stream ended early",
// kind EndOfStream). Failures keep the stream's error code and kind (io_error).
boost::asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> out);

// Reads one message prefixed by its unsigned-varint length, refusing lengths above `max_size`
// (kind TooLarge).
// Reads nothing past the message.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(ByteStream& stream,
                                                                               std::size_t max_size);

// Reads and discards until the peer closes its side (at most `max_bytes`), so that dropping
// the stream afterwards closes it cleanly instead of resetting it. More is LimitExceeded.
boost::asio::awaitable<Result<void>> read_until_eof(ByteStream& stream, std::size_t max_bytes = 64 * 1024);

// Writes the unsigned-varint length and the message in one write.
boost::asio::awaitable<Result<void>> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> message);

// Closes (resets) the stream when the time is up, which fails whatever is pending on it.
// The stream must outlive the Deadline (declare the Deadline after it). `ex` is the caller's
// executor (its strand), so the timer never races the caller.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, ByteStream& stream, std::chrono::steady_clock::duration timeout);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<State> state_;
};

// A one-element protocol list. (Braced lists inside a co_await expression trip a GCC 12
// coroutine bug, so protocol code builds its lists here.)
inline std::vector<std::string> protocol_list(std::string_view protocol) { return {std::string(protocol)}; }

}  // namespace vellumark::libp2p
