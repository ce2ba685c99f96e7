// Internal to the WebSocket transport: an open WebSocket as a ByteStream, and the settings every
// WebSocket gets once its handshakes start. Included only by websocket_plain.cpp and
// websocket_secure.cpp, which compile Beast's operations for one stream type each.
#pragma once

#include "libp2p/core/byte_stream.hpp"
#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/transport/websocket_transport.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace vellumark::libp2p::transport::websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// An open WebSocket as a ByteStream: each write is one binary message; reads return
// message payload as it arrives, across message boundaries.
template <class Ws>
class WebSocketStream final : public ByteStream {
 public:
  explicit WebSocketStream(Ws ws) : ws_(std::move(ws)) {}
  ~WebSocketStream() override { close(); }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buf, use_tuple);
      // A close frame from the peer is the end of the stream.
      if (ec == websocket::error::closed) co_return IoResult{asio::error::eof, 0};
      if (ec || n > 0) co_return IoResult{ec, n};
      // Empty messages carry nothing; wait for data.
    }
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await ws_.async_write(buf, use_tuple);
    co_return IoResult{ec, n};
  }

  // WebSocket has no half-close: this sends a close frame and waits for the peer's.
  asio::awaitable<boost::system::error_code> close_write() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    co_return ec;
  }

  void close() override {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

 private:
  Ws ws_;
};

// Beast's own timeouts take over from the TCP stream's timer once TCP and TLS are up: the
// opening and closing handshakes are bounded, an established connection is not.
template <class Ws>
void configure(Ws& ws, beast::role_type role, const WebSocketOptions& options) {
  beast::get_lowest_layer(ws).expires_never();
  ws.binary(true);
  ws.read_message_max(options.max_message_size);
  auto timeouts = websocket::stream_base::timeout::suggested(role);
  timeouts.handshake_timeout = options.handshake_timeout;
  ws.set_option(timeouts);
}

}  // namespace vellumark::libp2p::transport::websocket_detail
