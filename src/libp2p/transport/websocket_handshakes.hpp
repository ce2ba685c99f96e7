// Internal to the WebSocket transport: the handshakes on a connected TCP socket, each bounded by
// WebSocketOptions::handshake_timeout, yielding the open WebSocket as a ByteStream. Plain
// (websocket_plain.cpp) and secure (websocket_secure.cpp) WebSockets are compiled apart: Beast's
// operations are heavy to compile, and so each file builds in parallel with the other.
#pragma once

#include "common/error.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/transport/websocket_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace vellumark::libp2p::transport::websocket_detail {

// Listening side: the WebSocket upgrade of an accepted socket.
boost::asio::awaitable<Result<ByteStreamPtr>> accept_plain(boost::asio::ip::tcp::socket socket,
                                                           const WebSocketOptions& options);
// Listening side of /tls/ws: the TLS handshake with `tls`, then the WebSocket upgrade.
boost::asio::awaitable<Result<ByteStreamPtr>> accept_secure(boost::asio::ip::tcp::socket socket,
                                                            boost::asio::ssl::context& tls,
                                                            const WebSocketOptions& options);

// Dialling side: the upgrade request for "/" with `host_header` as Host.
boost::asio::awaitable<Result<ByteStreamPtr>> connect_plain(boost::asio::ip::tcp::socket socket,
                                                            std::string host_header,
                                                            const WebSocketOptions& options);
// Dialling side of /tls/ws: TLS with `tls`, the peer's certificate checked for `server_name`
// (sent as SNI unless it is an IP address), then the upgrade request.
boost::asio::awaitable<Result<ByteStreamPtr>> connect_secure(boost::asio::ip::tcp::socket socket,
                                                             boost::asio::ssl::context& tls, std::string server_name,
                                                             bool server_name_is_ip, std::string host_header,
                                                             const WebSocketOptions& options);

}  // namespace vellumark::libp2p::transport::websocket_detail
