#include "libp2p/transport/tcp_transport.hpp"

#include "common/log.hpp"
#include "libp2p/transport/addresses.hpp"
#include "libp2p/transport/system_error.hpp"
#include "libp2p/transport/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<tcp::socket>> connect_tcp(asio::any_io_executor ex, tcp::endpoint ep,
                                                 std::chrono::steady_clock::duration timeout) {
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  auto outcome = co_await (socket.async_connect(ep, use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return make_error("connection timed out");
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return error_from(ec);
  co_return std::move(socket);
}

Result<tcp::acceptor> open_acceptor(asio::any_io_executor ex, const tcp::endpoint& ep, const TcpOptions& options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) return error_from(ec);
  if (options.reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // An IPv6 listener takes IPv6 only, so an IPv4 listener can share the port.
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (acceptor.bind(ep, ec); ec) return error_from(ec);
  if (acceptor.listen(options.backlog, ec); ec) return error_from(ec);
  return acceptor;
}

namespace {

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, Multiaddr local, TcpOptions options)
      : acceptor_(std::move(acceptor)), local_(std::move(local)), options_(options) {}

  const Multiaddr& local_addr() const override { return local_; }

  asio::awaitable<Result<Connection>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return error_from(ec).context("accept TCP");
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(options_.nodelay), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto local = socket.local_endpoint(ignored);
    co_return Connection{std::make_unique<TcpStream>(std::move(socket)), multiaddr_of(local), multiaddr_of(remote)};
  }

  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  Multiaddr local_;
  TcpOptions options_;
};

}  // namespace

bool TcpTransport::can_dial(const Multiaddr& addr) const { return tcp_endpoint_of(addr).has_value(); }

bool TcpTransport::can_listen(const Multiaddr& addr) const {
  return tcp_endpoint_of(addr).has_value() && !addr.peer_id();
}

asio::awaitable<Result<Connection>> TcpTransport::dial(Multiaddr addr) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep) co_return make_error(fmt::format("TCP cannot dial {}", addr));
  auto socket = co_await connect_tcp(ex_, *ep, options_.connect_timeout);
  if (!socket) co_return socket.error().context(fmt::format("dial {}", addr));
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(options_.nodelay), ignored);
  auto local = socket->local_endpoint(ignored);
  VK_DEBUG("libp2p::tcp", "connected", kv("addr", addr));
  co_return Connection{std::make_unique<TcpStream>(std::move(*socket)), multiaddr_of(local), addr.without_peer_id()};
}

Result<ListenerPtr> TcpTransport::listen(const Multiaddr& addr) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep || addr.peer_id()) return make_error(fmt::format("TCP cannot listen on {}", addr));
  auto acceptor = open_acceptor(ex_, *ep, options_);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return error_from(ec);
  return ListenerPtr(std::make_unique<TcpListener>(std::move(*acceptor), multiaddr_of(bound), options_));
}

}  // namespace vellumark::libp2p::transport
