// WebSocket (/ws) and secure WebSocket (/wss, /tls/ws, /tls/sni/<name>/ws) over TCP, with
// Boost.Beast: binary frames, one ByteStream per connection. Names (/dns, /dns4, /dns6) are
// resolved here so that the TLS check, SNI and the Host header see the name.
#pragma once

#include "libp2p/transport/dns_resolver.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/transport.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

namespace vellumark::libp2p::transport {

struct WebSocketOptions {
  TcpOptions tcp{.nodelay = false};
  // Contexts made by the caller: call openssl_load_config() (libp2p/core) before making them.
  // TLS settings for dialing wss; null: peer certificates checked against the system's roots.
  std::shared_ptr<boost::asio::ssl::context> tls_client;
  // Certificate and key for listening on wss; null: only /ws can be listened on.
  std::shared_ptr<boost::asio::ssl::context> tls_server;
  // Bounds the TCP connect plus the TLS and WebSocket handshakes.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Largest WebSocket message accepted from the peer.
  std::size_t max_message_size = 4 * 1024 * 1024;
};

// A client TLS context that trusts the system's root certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> system_tls_client_context();

class WebSocketTransport final : public Transport {
 public:
  WebSocketTransport(boost::asio::any_io_executor ex, DnsResolverPtr resolver, WebSocketOptions options = {});

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override;
  boost::asio::awaitable<Result<Connection>> dial(Multiaddr addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  boost::asio::any_io_executor ex_;
  DnsResolverPtr resolver_;
  WebSocketOptions options_;
};

}  // namespace vellumark::libp2p::transport
