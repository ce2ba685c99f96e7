// Secure WebSockets (/tls/ws): Beast's operations for websocket::stream<ssl_stream<tcp_stream>>.
#include "libp2p/transport/system_error.hpp"
#include "libp2p/transport/websocket_handshakes.hpp"
#include "libp2p/transport/websocket_stream.hpp"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace vellumark::libp2p::transport::websocket_detail {

namespace {
// Without permessage-deflate, as the plain WebSocket (websocket_plain.cpp).
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;
}  // namespace

asio::awaitable<Result<ByteStreamPtr>> accept_secure(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                     const WebSocketOptions& options) {
  beast::tcp_stream tcp_stream(std::move(socket));
  // One deadline for the whole TLS handshake, not for each read or write in it.
  tcp_stream.expires_after(options.handshake_timeout);
  SecureWs ws(std::move(tcp_stream), tls);
  auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tls_ec) co_return error_from(tls_ec).context("TLS handshake");
  // Must follow the TLS handshake: configure() switches off the TCP timer that bounds it. The
  // upgrade then gets a handshake_timeout of its own, so at the default 10 seconds both steps
  // together may take about 20.
  configure(ws, beast::role_type::server, options);
  auto [ec] = co_await ws.async_accept(use_tuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return ByteStreamPtr(std::make_unique<WebSocketStream<SecureWs>>(std::move(ws)));
}

asio::awaitable<Result<ByteStreamPtr>> connect_secure(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                                      std::string server_name, bool server_name_is_ip,
                                                      std::string host_header, const WebSocketOptions& options) {
  beast::tcp_stream tcp_stream(std::move(socket));
  tcp_stream.expires_after(options.handshake_timeout);
  SecureWs ws(std::move(tcp_stream), tls);
  auto& ssl = ws.next_layer();
  // SNI travels in the client's first TLS message, so it has to be set before the handshake. TLS
  // allows only host names there, hence the exception for IP addresses.
  if (!server_name_is_ip && !SSL_set_tlsext_host_name(ssl.native_handle(), server_name.c_str())) {
    co_return make_error("TLS: cannot set server name");
  }
  // Set on this stream, so the peer is verified whatever mode the caller's context carries. A
  // valid chain alone would accept a certificate issued for another host; the callback also
  // demands that it match server_name, which may be an IP address. Both must be in place before
  // the handshake runs.
  ssl.set_verify_mode(asio::ssl::verify_peer);
  ssl.set_verify_callback(asio::ssl::host_name_verification(server_name));
  auto [tls_ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return error_from(tls_ec).context("TLS handshake");
  configure(ws, beast::role_type::client, options);
  auto [ec] = co_await ws.async_handshake(host_header, "/", use_tuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return ByteStreamPtr(std::make_unique<WebSocketStream<SecureWs>>(std::move(ws)));
}

}  // namespace vellumark::libp2p::transport::websocket_detail
