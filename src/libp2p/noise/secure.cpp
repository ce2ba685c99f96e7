/*
 * Drives a Libp2pHandshake over a byte stream and wraps the result in a SecureChannel. Both entry
 * points build the handshake for their role and pass it to secure(), which races run_handshake
 * against a timer. The stream is owned by secure() throughout and moves into the channel only on
 * success; a failed or late handshake closes it.
 */
#include "libp2p/noise/secure.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumark::libp2p::noise {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Finished {
  HandshakeOutcome outcome;
  // Bytes read past the last handshake message, such as transport messages the initiator sent
  // right behind message 3. Losing them would put the receive cipher out of step.
  Bytes leftover;
};

Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return make_error(ec.message()).context(std::string(what));
}

asio::awaitable<Result<Finished>> run_handshake(ByteStream& inner, Libp2pHandshake& hs) {
  // One reader serves the whole loop, because a single read may bring in more than the frame asked
  // for.
  FrameReader reader;
  Bytes message;
  // Each pass handles one message or returns an error. The initiator leaves after writing message
  // 3, the responder after reading it.
  while (!hs.is_complete()) {
    if (hs.is_my_turn()) {
      auto out = hs.write_message();
      if (!out) co_return out.error();
      if (auto ec = co_await write_frame(inner, *out)) co_return io_error("send noise handshake message", ec);
    } else {
      if (auto ec = co_await reader.read_frame(inner, message)) co_return io_error("read noise handshake message", ec);
      if (auto r = hs.read_message(message); !r) co_return r.error();
    }
  }
  auto outcome = hs.finish();
  if (!outcome) co_return outcome.error();
  co_return Finished{std::move(*outcome), reader.take_leftover()};
}

// Closes the stream when the time is up, which fails whatever read or write is pending.
asio::awaitable<void> close_after(ByteStream& inner, asio::steady_timer::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // When the handshake finishes first the wait is cancelled and ec is set, so the stream stays
  // open for the channel.
  if (!ec) inner.close();
}

asio::awaitable<Result<SecureChannelPtr>> secure(ByteStreamPtr inner, Libp2pHandshake hs, SecureOptions options) {
  // The operator cancels the slower branch and waits for it to end, so neither outlives inner and
  // hs. A handshake that returns an error still counts as finished and gives index 0; index 1 is
  // the timer.
  auto result = co_await (run_handshake(*inner, hs) || close_after(*inner, options.handshake_timeout));
  if (result.index() == 1) {
    inner->close();
    co_return make_error("noise handshake timed out");
  }
  auto& finished = std::get<0>(result);
  if (!finished) {
    inner->close();
    co_return finished.error().context("noise handshake");
  }
  VK_DEBUG("libp2p::noise", "noise handshake complete", kv("peer_id", finished->outcome.remote_peer));
  co_return std::make_unique<SecureChannel>(std::move(inner), std::move(finished->outcome),
                                            std::move(finished->leftover));
}

}  // namespace

asio::awaitable<Result<SecureChannelPtr>> secure_outbound(ByteStreamPtr inner, const Ed25519KeyPair& identity,
                                                          std::optional<PeerId> expected_remote, SecureOptions options) {
  // identity is a reference and this body starts only when awaited, so it must live until then; hs
  // keeps its own copy. The muxers are copied before options is moved below.
  Libp2pHandshake hs(Role::Initiator, identity, std::move(expected_remote), options.stream_muxers);
  co_return co_await secure(std::move(inner), std::move(hs), std::move(options));
}

asio::awaitable<Result<SecureChannelPtr>> secure_inbound(ByteStreamPtr inner, const Ed25519KeyPair& identity,
                                                         SecureOptions options) {
  // A listener cannot know who is dialling, so it expects no particular peer; the caller can look
  // at the channel's remote peer afterwards.
  Libp2pHandshake hs(Role::Responder, identity, std::nullopt, options.stream_muxers);
  co_return co_await secure(std::move(inner), std::move(hs), std::move(options));
}

}  // namespace vellumark::libp2p::noise
