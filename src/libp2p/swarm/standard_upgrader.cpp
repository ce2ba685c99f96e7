/*
 * Turns a raw byte stream into an authenticated, multiplexed connection. upgrade() runs
 * negotiate() on the raw stream, gives the result to the configured SecureFn, runs negotiate()
 * again inside the secured stream and starts yamux on top. The stream is moved from step to step,
 * so the first failure ends the upgrade with an error whose context names the step.
 * noise_security() supplies the SecureFn that make_noise_yamux_upgrader() plugs in.
 */
#include "libp2p/swarm/standard_upgrader.hpp"

#include "libp2p/multistream/select.hpp"
#include "libp2p/noise/secure.hpp"
#include "libp2p/core/stream_io.hpp"

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<ByteStreamPtr>> negotiate(ByteStreamPtr stream, Role role, std::string protocol) {
  if (role == Role::Dialer) {
    multistream::DialerOptions opts;
    // Lazy selection returns before the listener has answered, so a refused security protocol can
    // surface as a failed "security handshake" instead of in the negotiation step.
    opts.lazy = true;
    auto op1 = multistream::select_dialer(std::move(stream), protocol_list(protocol), opts);
    auto n = co_await std::move(op1);
    if (!n) co_return n.error();
    co_return std::move(n->stream);
  }
  auto op2 = multistream::select_listener(std::move(stream), protocol_list(protocol));
  auto n = co_await std::move(op2);
  if (!n) co_return n.error();
  co_return std::move(n->stream);
}

}  // namespace

asio::awaitable<Result<UpgradedConnection>> StandardUpgrader::upgrade(ByteStreamPtr raw, Role role,
                                                                      std::optional<PeerId> expected) {
  auto op3 = negotiate(std::move(raw), role, security_protocol_);
  auto sec = co_await std::move(op3);
  if (!sec) co_return sec.error().context("security negotiation");
  auto op4 = secure_(std::move(*sec), role, std::move(expected));
  auto secured = co_await std::move(op4);
  if (!secured) co_return secured.error().context("security handshake");
  auto op5 = negotiate(std::move(secured->stream), role, std::string(kYamuxProtocol));
  auto mux = co_await std::move(op5);
  if (!mux) co_return mux.error().context("muxer negotiation");
  // The two ends need opposite modes, which decide the stream ids each may open. The mode follows
  // the upgrade role, which dial_with_role can make Listener on a connection we dialed.
  auto session = yamux::Session::start(std::move(*mux), role == Role::Dialer ? yamux::Mode::Client : yamux::Mode::Server,
                                       yamux_);
  co_return UpgradedConnection{std::move(secured->peer), std::make_shared<YamuxMuxer>(std::move(session))};
}

namespace {

// A coroutine of its own with parameters by value, so the handshake never refers to the SecureFn
// closure (a capturing coroutine lambda reads its captures from the closure after suspending).
asio::awaitable<Result<SecuredStream>> noise_handshake(std::shared_ptr<const Ed25519KeyPair> key,
                                                       std::chrono::steady_clock::duration timeout, ByteStreamPtr s,
                                                       Role role, std::optional<PeerId> expected) {
  noise::SecureOptions opts;
  opts.handshake_timeout = timeout;
  Result<noise::SecureChannelPtr> ch = make_error("not secured");
  if (role == Role::Dialer) {
    // Only the outbound handshake is given `expected`; the inbound branch takes whichever peer
    // completes it.
    auto op6 = noise::secure_outbound(std::move(s), *key, std::move(expected), opts);
    ch = co_await std::move(op6);
  } else {
    auto op7 = noise::secure_inbound(std::move(s), *key, opts);
    ch = co_await std::move(op7);
  }
  if (!ch) co_return ch.error();
  // Read the peer before the channel is moved: the braces below evaluate left to right, so asking
  // there would go through a moved-from pointer.
  PeerId peer = (*ch)->remote_peer();
  co_return SecuredStream{std::move(*ch), std::move(peer)};
}

}  // namespace

SecureFn noise_security(Ed25519KeyPair identity, std::chrono::steady_clock::duration timeout) {
  // Copies of the returned function share this one key pair, and each handshake holds its own
  // reference until it ends.
  auto key = std::make_shared<const Ed25519KeyPair>(std::move(identity));
  return [key, timeout](ByteStreamPtr s, Role role, std::optional<PeerId> expected) {
    return noise_handshake(key, timeout, std::move(s), role, std::move(expected));
  };
}

UpgraderPtr make_noise_yamux_upgrader(Ed25519KeyPair identity, yamux::SessionOptions yamux_options) {
  return std::make_shared<StandardUpgrader>(std::string(noise::kProtocolId), noise_security(std::move(identity)),
                                            yamux_options);
}

}  // namespace vellumark::libp2p::swarm
