#include "libp2p/swarm/standard_upgrader.hpp"

#include "libp2p/multistream/select.hpp"
#include "libp2p/swarm/stream_io.hpp"

namespace vellumark::libp2p::swarm {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<ByteStreamPtr>> negotiate(ByteStreamPtr stream, Role role, std::string protocol) {
  if (role == Role::Dialer) {
    multistream::DialerOptions opts;
    opts.lazy = true;
    auto n = co_await multistream::select_dialer(std::move(stream), protocol_list(protocol), opts);
    if (!n) co_return n.error();
    co_return std::move(n->stream);
  }
  auto n = co_await multistream::select_listener(std::move(stream), protocol_list(protocol));
  if (!n) co_return n.error();
  co_return std::move(n->stream);
}

}  // namespace

asio::awaitable<Result<UpgradedConnection>> StandardUpgrader::upgrade(ByteStreamPtr raw, Role role,
                                                                      std::optional<PeerId> expected) {
  auto sec = co_await negotiate(std::move(raw), role, security_protocol_);
  if (!sec) co_return sec.error().context("security negotiation");
  auto secured = co_await secure_(std::move(*sec), role, std::move(expected));
  if (!secured) co_return secured.error().context("security handshake");
  auto mux = co_await negotiate(std::move(secured->stream), role, std::string(kYamuxProtocol));
  if (!mux) co_return mux.error().context("muxer negotiation");
  auto session = yamux::Session::start(std::move(*mux), role == Role::Dialer ? yamux::Mode::Client : yamux::Mode::Server,
                                       yamux_);
  co_return UpgradedConnection{std::move(secured->peer), std::make_shared<YamuxMuxer>(std::move(session))};
}

}  // namespace vellumark::libp2p::swarm
