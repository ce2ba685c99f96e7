// The usual libp2p connection upgrade: multistream-select a security protocol (the dialer's
// lazy variant), secure the stream, multistream-select "/yamux/1.0.0", start a yamux session.
#pragma once

#include "libp2p/swarm/upgrader.hpp"
#include "libp2p/yamux/session.hpp"

#include "common/keys.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace vellumark::libp2p::swarm {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct SecuredStream {
  ByteStreamPtr stream;
  PeerId peer;  // the authenticated remote peer
};

// One security handshake: a dialer with `expected` must refuse any other peer. The returned
// awaitable must not refer to the function object: callers may destroy it before awaiting
// (write it as a plain lambda handing its captures by value to a coroutine).
using SecureFn = std::function<boost::asio::awaitable<Result<SecuredStream>>(ByteStreamPtr, Role,
                                                                             std::optional<PeerId> expected)>;

class StandardUpgrader final : public Upgrader {
 public:
  StandardUpgrader(std::string security_protocol, SecureFn secure, yamux::SessionOptions yamux_options = {})
      : security_protocol_(std::move(security_protocol)), secure_(std::move(secure)), yamux_(yamux_options) {}

  boost::asio::awaitable<Result<UpgradedConnection>> upgrade(ByteStreamPtr raw, Role role,
                                                             std::optional<PeerId> expected) override;

 private:
  std::string security_protocol_;
  SecureFn secure_;
  yamux::SessionOptions yamux_;
};

// The Noise handshake (signed with `identity`) as a SecureFn.
SecureFn noise_security(Ed25519KeyPair identity, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

// The host's standard stack: "/noise", then "/yamux/1.0.0" with the stack's defaults.
UpgraderPtr make_noise_yamux_upgrader(Ed25519KeyPair identity, yamux::SessionOptions yamux_options = {});

// A yamux session as the host's Muxer.
class YamuxMuxer final : public Muxer {
 public:
  explicit YamuxMuxer(std::shared_ptr<yamux::Session> session) : session_(std::move(session)) {}
  ~YamuxMuxer() override { session_->close(); }
  boost::asio::awaitable<Result<ByteStreamPtr>> open_stream() override { return session_->open_stream(); }
  boost::asio::awaitable<Result<ByteStreamPtr>> accept_stream() override { return session_->accept_stream(); }
  void close() override { session_->close(); }
  void set_protected(bool is_protected) override { session_->set_protected(is_protected); }

 private:
  std::shared_ptr<yamux::Session> session_;
};

}  // namespace vellumark::libp2p::swarm
