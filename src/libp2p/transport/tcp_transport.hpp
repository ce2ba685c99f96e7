// TCP: dials and listens on /ip4/A/tcp/P and /ip6/A/tcp/P.
#pragma once

#include "libp2p/transport/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace vellumark::libp2p::transport {

struct TcpOptions {
  bool nodelay = true;
  int backlog = 1024;
  bool reuse_address = true;
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // For hole punching: listeners set SO_REUSEPORT and dials leave from the port of our first
  // listener of the same IP family, so that a NAT maps them to the address peers observe.
  bool port_reuse = false;
};

// Connects a socket to one endpoint within the timeout; shared by the TCP and WebSocket transports.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp(boost::asio::any_io_executor ex,
                                                                         boost::asio::ip::tcp::endpoint ep,
                                                                         std::chrono::steady_clock::duration timeout);

// The same from a fixed local endpoint (SO_REUSEADDR and SO_REUSEPORT set), for port reuse.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_tcp_from(
    boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint ep, boost::asio::ip::tcp::endpoint local,
    std::chrono::steady_clock::duration timeout);

// Opens, configures, binds and listens; shared by the TCP and WebSocket transports.
Result<boost::asio::ip::tcp::acceptor> open_acceptor(boost::asio::any_io_executor ex,
                                                     const boost::asio::ip::tcp::endpoint& ep, const TcpOptions& options);

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(boost::asio::any_io_executor ex, TcpOptions options = {})
      : ex_(std::move(ex)), options_(options) {}

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override;
  boost::asio::awaitable<Result<Connection>> dial(Multiaddr addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

  // Listen endpoints whose port dials reuse (port_reuse only); a listener removes its own.
  struct ReusePorts {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  };

 private:
  boost::asio::any_io_executor ex_;
  TcpOptions options_;
  std::shared_ptr<ReusePorts> reuse_ = std::make_shared<ReusePorts>();
};

}  // namespace vellumark::libp2p::transport
