#include "libp2p/transport/websocket_transport.hpp"

#include "common/log.hpp"
#include "libp2p/core/openssl_config.hpp"
#include "libp2p/transport/addresses.hpp"
#include "libp2p/transport/system_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// No permessage-deflate (libp2p never offers it, and Beast leaves it off by default): without
// the `false` every operation would also be compiled with zlib's paths, for nothing.
using PlainWs = websocket::stream<beast::tcp_stream, false>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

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
      socket.shutdown(tcp::socket::shutdown_both, ignored);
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

std::string host_text(const WebSocketAddress& a) {
  std::string h = a.host.value_text();
  return a.host.code() == Code::Ip6 ? "[" + h + "]" : h;
}

class WebSocketListener final : public Listener {
 public:
  WebSocketListener(tcp::acceptor acceptor, Multiaddr local, std::shared_ptr<asio::ssl::context> tls,
                    WebSocketOptions options)
      : acceptor_(std::move(acceptor)), local_(std::move(local)), tls_(std::move(tls)), options_(std::move(options)) {}

  const Multiaddr& local_addr() const override { return local_; }

  asio::awaitable<Result<Connection>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return error_from(ec).context("accept WebSocket");
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(options_.tcp.nodelay), ignored);
      auto remote = multiaddr_of(socket.remote_endpoint(ignored));
      auto local = multiaddr_of(socket.local_endpoint(ignored));
      auto suffix = *Multiaddr::parse(tls_ ? "/tls/ws" : "/ws");
      auto stream = co_await handshake(std::move(socket));
      if (!stream) {
        // One failed handshake does not end the listener.
        VK_DEBUG("libp2p::websocket", "inbound handshake failed", kv("addr", remote), kv("err", stream.error().chain()));
        continue;
      }
      co_return Connection{std::move(*stream), local.encapsulate(suffix), remote.encapsulate(suffix)};
    }
  }

  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::awaitable<Result<ByteStreamPtr>> handshake(tcp::socket socket) {
    beast::tcp_stream tcp_stream(std::move(socket));
    tcp_stream.expires_after(options_.handshake_timeout);
    if (tls_) {
      SecureWs ws(std::move(tcp_stream), *tls_);
      auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (tls_ec) co_return error_from(tls_ec).context("TLS handshake");
      configure(ws, beast::role_type::server, options_);
      auto [ec] = co_await ws.async_accept(use_tuple);
      if (ec) co_return error_from(ec).context("WebSocket handshake");
      co_return ByteStreamPtr(std::make_unique<WebSocketStream<SecureWs>>(std::move(ws)));
    }
    PlainWs ws(std::move(tcp_stream));
    configure(ws, beast::role_type::server, options_);
    auto [ec] = co_await ws.async_accept(use_tuple);
    if (ec) co_return error_from(ec).context("WebSocket handshake");
    co_return ByteStreamPtr(std::make_unique<WebSocketStream<PlainWs>>(std::move(ws)));
  }

  tcp::acceptor acceptor_;
  Multiaddr local_;
  std::shared_ptr<asio::ssl::context> tls_;
  WebSocketOptions options_;
};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> system_tls_client_context() {
  openssl_load_config();  // Noise may have kept OpenSSL from reading it on its own
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return error_from(ec).context("load system root certificates");
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  return ctx;
}

WebSocketTransport::WebSocketTransport(asio::any_io_executor ex, DnsResolverPtr resolver, WebSocketOptions options)
    : ex_(std::move(ex)), resolver_(std::move(resolver)), options_(std::move(options)) {}

bool WebSocketTransport::can_dial(const Multiaddr& addr) const {
  auto ws = parse_websocket_address(addr);
  return ws && (!is_dns_name(ws->host.code()) || resolver_);
}

bool WebSocketTransport::can_listen(const Multiaddr& addr) const {
  auto ws = parse_websocket_address(addr);
  return ws && !addr.peer_id() && !is_dns_name(ws->host.code()) && !ws->sni && (!ws->tls || options_.tls_server);
}

asio::awaitable<Result<Connection>> WebSocketTransport::dial(Multiaddr addr) {
  auto wsa = parse_websocket_address(addr);
  if (!wsa) co_return make_error(fmt::format("WebSocket cannot dial {}", addr));
  auto fail = [&](Error e) { return e.context(fmt::format("dial {}", addr)); };

  // Where to connect: the IP itself, or the name's addresses in the resolver's order.
  std::vector<tcp::endpoint> endpoints;
  Multiaddr tcp_part = Multiaddr({wsa->host, multiaddr::Component::port(Code::Tcp, wsa->port)});
  if (is_dns_name(wsa->host.code())) {
    if (!resolver_) co_return fail(make_error("no resolver for names"));
    auto resolved = co_await resolver_->resolve_name(tcp_part);
    if (!resolved) co_return fail(resolved.error());
    for (const auto& r : *resolved) endpoints.push_back(*tcp_endpoint_of(r));
  } else {
    endpoints.push_back(*tcp_endpoint_of(tcp_part));
  }

  std::optional<tcp::socket> socket;
  Error last_error = make_error("no address");
  for (const auto& ep : endpoints) {
    auto s = co_await connect_tcp(ex_, ep, options_.tcp.connect_timeout);
    if (s) {
      socket.emplace(std::move(*s));
      break;
    }
    last_error = s.error();
  }
  if (!socket) co_return fail(last_error);
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(options_.tcp.nodelay), ignored);
  auto local = multiaddr_of(socket->local_endpoint(ignored));

  const std::string host_header = fmt::format("{}:{}", host_text(*wsa), wsa->port);
  beast::tcp_stream tcp_stream(std::move(*socket));
  tcp_stream.expires_after(options_.handshake_timeout);
  ByteStreamPtr stream;

  if (wsa->tls) {
    auto ctx = options_.tls_client;
    if (!ctx) {
      auto sys = system_tls_client_context();
      if (!sys) co_return fail(sys.error());
      ctx = *sys;
      options_.tls_client = ctx;
    }
    // The name the certificate must carry: the SNI component, else the host itself.
    const std::string server_name = wsa->sni ? *wsa->sni : wsa->host.value_text();
    SecureWs ws(std::move(tcp_stream), *ctx);
    auto& ssl = ws.next_layer();
    const bool name_is_ip = wsa->sni ? false : (wsa->host.code() == Code::Ip4 || wsa->host.code() == Code::Ip6);
    if (!name_is_ip && !SSL_set_tlsext_host_name(ssl.native_handle(), server_name.c_str())) {
      co_return fail(make_error("TLS: cannot set server name"));
    }
    ssl.set_verify_mode(asio::ssl::verify_peer);
    ssl.set_verify_callback(asio::ssl::host_name_verification(server_name));
    auto [tls_ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return fail(error_from(tls_ec).context("TLS handshake"));
    configure(ws, beast::role_type::client, options_);
    auto [ec] = co_await ws.async_handshake(host_header, "/", use_tuple);
    if (ec) co_return fail(error_from(ec).context("WebSocket handshake"));
    stream = std::make_unique<WebSocketStream<SecureWs>>(std::move(ws));
  } else {
    PlainWs ws(std::move(tcp_stream));
    configure(ws, beast::role_type::client, options_);
    auto [ec] = co_await ws.async_handshake(host_header, "/", use_tuple);
    if (ec) co_return fail(error_from(ec).context("WebSocket handshake"));
    stream = std::make_unique<WebSocketStream<PlainWs>>(std::move(ws));
  }
  VK_DEBUG("libp2p::websocket", "connected", kv("addr", addr));
  Multiaddr suffix(std::vector<multiaddr::Component>(wsa->without_peer.components().begin() + 2,
                                                     wsa->without_peer.components().end()));
  co_return Connection{std::move(stream), local.encapsulate(suffix), wsa->without_peer};
}

Result<ListenerPtr> WebSocketTransport::listen(const Multiaddr& addr) {
  auto wsa = parse_websocket_address(addr);
  if (!wsa || !can_listen(addr)) return make_error(fmt::format("WebSocket cannot listen on {}", addr));
  auto ep = tcp_endpoint_of(Multiaddr({wsa->host, multiaddr::Component::port(Code::Tcp, wsa->port)}));
  auto acceptor = open_acceptor(ex_, *ep, options_.tcp);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return error_from(ec);
  auto local = multiaddr_of(bound).encapsulate(*Multiaddr::parse(wsa->tls ? "/tls/ws" : "/ws"));
  return ListenerPtr(std::make_unique<WebSocketListener>(std::move(*acceptor), std::move(local),
                                                         wsa->tls ? options_.tls_server : nullptr, options_));
}

}  // namespace vellumark::libp2p::transport
