/*
 * Dials and listens on TCP, handing out each connected socket as a TcpStream with its two
 * multiaddrs. Connects go through connect_with, which races the connect against a timer and can
 * bind a local endpoint first. With port reuse on, listeners put their bound endpoints into the
 * ReusePorts list they share with the transport, and dial takes one of the same IP family as its
 * source. A listener removes its entry on close or destruction. If the shared port can't be used,
 * dial falls back to an ephemeral one.
 */
#include "libp2p/transport/tcp_transport.hpp"

#include "common/log.hpp"
#include "libp2p/transport/addresses.hpp"
#include "libp2p/transport/system_error.hpp"
#include "libp2p/transport/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The kind set here is what dial checks before it retries from an ephemeral port; errors that
// shouldn't cause a retry must not carry it.
Error reuse_unavailable(const boost::system::error_code& ec) {
  return error_from(ec).context("port reuse unavailable").with_kind(ErrorKind::PortReuseUnavailable);
}

asio::awaitable<Result<tcp::socket>> connect_with(asio::any_io_executor ex, tcp::endpoint ep,
                                                  std::optional<tcp::endpoint> local,
                                                  std::chrono::steady_clock::duration timeout);
}  // namespace

asio::awaitable<Result<tcp::socket>> connect_tcp(asio::any_io_executor ex, tcp::endpoint ep,
                                                 std::chrono::steady_clock::duration timeout) {
  // Not a coroutine itself: connect_with takes its parameters by value, so its frame owns them
  // after this call returns.
  return connect_with(std::move(ex), ep, std::nullopt, timeout);
}

asio::awaitable<Result<tcp::socket>> connect_tcp_from(asio::any_io_executor ex, tcp::endpoint ep, tcp::endpoint local,
                                                      std::chrono::steady_clock::duration timeout) {
  return connect_with(std::move(ex), ep, local, timeout);
}

namespace {
asio::awaitable<Result<tcp::socket>> connect_with(asio::any_io_executor ex, tcp::endpoint ep,
                                                  std::optional<tcp::endpoint> local,
                                                  std::chrono::steady_clock::duration timeout) {
  // The timer cancels the connect when it fires first. Both share the socket, so a late timer
  // handler never touches a socket that is gone; the flags tell the two outcomes apart.
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    // Set once the connect has completed, so that a timer handler already queued leaves the socket
    // alone.
    bool finished = false;
    bool timed_out = false;
  };
  auto attempt = std::make_shared<Attempt>(ex);
  // The options have to be set before bind: Linux lets two listening or bound sockets share a port
  // through SO_REUSEPORT only if both have it, and open_acceptor sets it for the listener.
  if (local) {
    boost::system::error_code ec;
    if (attempt->socket.open(ep.protocol(), ec); ec) co_return error_from(ec);
    attempt->socket.set_option(tcp::socket::reuse_address(true), ec);
    attempt->socket.set_option(reuse_port(true), ec);
    if (ep.address().is_v6()) attempt->socket.set_option(asio::ip::v6_only(true), ec);
    if (attempt->socket.bind(*local, ec); ec) co_return reuse_unavailable(ec);
  }
  attempt->timer.expires_after(timeout);
  attempt->timer.async_wait([attempt](boost::system::error_code ec) {
    if (ec || attempt->finished) return;
    attempt->timed_out = true;
    boost::system::error_code ignored;
    // Ends the pending async_connect with an abort error, which resumes the coroutine below.
    attempt->socket.cancel(ignored);
  });
  auto [ec] = co_await attempt->socket.async_connect(ep, use_tuple);
  attempt->finished = true;
  attempt->timer.cancel();
  // Checked before ec, which would otherwise show the cancelled connect as an aborted operation.
  if (attempt->timed_out) co_return make_error("connection timed out");
  // The port is connected to this destination already.
  if (local && ec == boost::system::errc::address_not_available) co_return reuse_unavailable(ec);
  if (ec) co_return error_from(ec);
  // The timer handler may still hold the Attempt, but finished keeps it from using the moved-from
  // socket.
  co_return std::move(attempt->socket);
}
}  // namespace

// Opens, sets options, binds and listens in this order, because address and port sharing are
// decided at bind. On an early return the acceptor's destructor closes the socket.
Result<tcp::acceptor> open_acceptor(asio::any_io_executor ex, const tcp::endpoint& ep, const TcpOptions& options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) return error_from(ec);
  if (options.reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (options.port_reuse) acceptor.set_option(reuse_port(true), ec);
  // An IPv6 listener takes IPv6 only, so an IPv4 listener can share the port.
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (acceptor.bind(ep, ec); ec) return error_from(ec);
  if (acceptor.listen(options.backlog, ec); ec) return error_from(ec);
  return acceptor;
}

namespace {

class TcpListener final : public Listener {
 public:
  TcpListener(tcp::acceptor acceptor, Multiaddr local, TcpOptions options,
              std::shared_ptr<TcpTransport::ReusePorts> reuse = nullptr)
      : acceptor_(std::move(acceptor)), local_(std::move(local)), options_(options), reuse_(std::move(reuse)) {
    boost::system::error_code ec;
    // Kept for unregister, which finds the list entry by it even when the acceptor can no longer
    // be asked.
    bound_ = acceptor_.local_endpoint(ec);
    if (reuse_ && !ec) reuse_->endpoints.push_back(bound_);
  }
  ~TcpListener() override { unregister(); }

  const Multiaddr& local_addr() const override { return local_; }

  asio::awaitable<Result<Connection>> accept() override {
    // close() makes a pending accept fail, so a caller waiting here gets an error instead of
    // hanging.
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return error_from(ec).context("accept TCP");
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(options_.nodelay), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto local = socket.local_endpoint(ignored);
    co_return Connection{std::make_unique<TcpStream>(std::move(socket)), multiaddr_of(local), multiaddr_of(remote)};
  }

  void close() override {
    // Taken out of the list first, so dial no longer picks this port as its source.
    unregister();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  // Works once: reuse_ is dropped at the end, so the destructor after close() can't erase an equal
  // entry of another listener.
  void unregister() {
    if (!reuse_) return;
    auto& eps = reuse_->endpoints;
    if (auto it = std::find(eps.begin(), eps.end(), bound_); it != eps.end()) eps.erase(it);
    reuse_.reset();
  }

  tcp::acceptor acceptor_;
  Multiaddr local_;
  TcpOptions options_;
  std::shared_ptr<TcpTransport::ReusePorts> reuse_;
  tcp::endpoint bound_;
};

}  // namespace

bool TcpTransport::can_dial(const Multiaddr& addr) const { return tcp_endpoint_of(addr).has_value(); }

// A listen address with a /p2p part is refused, though a dial address may have one.
bool TcpTransport::can_listen(const Multiaddr& addr) const {
  return tcp_endpoint_of(addr).has_value() && !addr.peer_id();
}

asio::awaitable<Result<Connection>> TcpTransport::dial(Multiaddr addr) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep) co_return make_error(fmt::format("TCP cannot dial {}", addr));
  Result<tcp::socket> socket = make_error("not dialed");
  std::optional<tcp::endpoint> from;
  if (options_.port_reuse) {
    for (auto& l : reuse_->endpoints) {
      if (l.address().is_v4() == ep->address().is_v4()) {
        // Copied, because the list may change while the connect is awaited.
        from = l;
        break;
      }
    }
  }
  if (from) {
    socket = co_await connect_tcp_from(ex_, *ep, *from, options_.connect_timeout);
    // The port may be taken for this destination already; an ephemeral port still connects.
    if (!socket && socket.error().kind() == ErrorKind::PortReuseUnavailable) from.reset();
  }
  // Reached without a matching listener or after a reuse failure. A refused or timed-out connect
  // leaves from set and isn't tried again.
  if (!from) socket = co_await connect_tcp(ex_, *ep, options_.connect_timeout);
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
  // For /tcp/0 this yields the port the system chose, and local_addr() reports that one.
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return error_from(ec);
  // Without port reuse the listener gets no list and so never offers its port to dials.
  return ListenerPtr(std::make_unique<TcpListener>(std::move(*acceptor), multiaddr_of(bound), options_,
                                                   options_.port_reuse ? reuse_ : nullptr));
}

}  // namespace vellumark::libp2p::transport
