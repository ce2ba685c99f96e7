// Plain WebSockets (/ws): Beast's operations for websocket::stream<tcp_stream>.
#include "libp2p/transport/system_error.hpp"
#include "libp2p/transport/websocket_handshakes.hpp"
#include "libp2p/transport/websocket_stream.hpp"

namespace vellumark::libp2p::transport::websocket_detail {

namespace {
// No permessage-deflate (libp2p never offers it, and Beast leaves it off by default): without
// the `false` every operation would also be compiled with zlib's paths, for nothing.
using PlainWs = websocket::stream<beast::tcp_stream, false>;
}  // namespace

asio::awaitable<Result<ByteStreamPtr>> accept_plain(asio::ip::tcp::socket socket, const WebSocketOptions& options) {
  beast::tcp_stream tcp_stream(std::move(socket));
  tcp_stream.expires_after(options.handshake_timeout);
  PlainWs ws(std::move(tcp_stream));
  configure(ws, beast::role_type::server, options);
  auto [ec] = co_await ws.async_accept(use_tuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return ByteStreamPtr(std::make_unique<WebSocketStream<PlainWs>>(std::move(ws)));
}

asio::awaitable<Result<ByteStreamPtr>> connect_plain(asio::ip::tcp::socket socket, std::string host_header,
                                                     const WebSocketOptions& options) {
  beast::tcp_stream tcp_stream(std::move(socket));
  tcp_stream.expires_after(options.handshake_timeout);
  PlainWs ws(std::move(tcp_stream));
  configure(ws, beast::role_type::client, options);
  auto [ec] = co_await ws.async_handshake(host_header, "/", use_tuple);
  if (ec) co_return error_from(ec).context("WebSocket handshake");
  co_return ByteStreamPtr(std::make_unique<WebSocketStream<PlainWs>>(std::move(ws)));
}

}  // namespace vellumark::libp2p::transport::websocket_detail
