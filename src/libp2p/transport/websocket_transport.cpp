/*
 * Dials and accepts WebSockets over TCP, plain or with TLS. A dial turns the address into
 * endpoints, connects to the first that answers, then runs the TLS and upgrade handshakes on that
 * socket. A listener runs the same handshakes from the server side inside accept(), so callers
 * only ever receive open streams. The client TLS context is the one piece of state that dialling
 * changes: it is made on first need and kept in the options.
 */
#include "libp2p/transport/websocket_transport.hpp"

#include "common/log.hpp"
#include "libp2p/core/openssl_config.hpp"
#include "libp2p/transport/addresses.hpp"
#include "libp2p/transport/system_error.hpp"
#include "libp2p/transport/websocket_handshakes.hpp"

#include <boost/asio/ssl/context.hpp>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Brackets an IPv6 host so that its colons can't be confused with the one before the port: ::1
// with port 443 becomes [::1]:443.
std::string host_text(const WebSocketAddress& a) {
  std::string h = a.host.value_text();
  return a.host.code() == Code::Ip6 ? "[" + h + "]" : h;
}

// A null tls_ makes this a plain /ws listener; otherwise each connection goes through TLS first.
// The choice holds for the listener's whole life and also decides the suffix of the reported
// addresses.
class WebSocketListener final : public Listener {
 public:
  WebSocketListener(tcp::acceptor acceptor, Multiaddr local, std::shared_ptr<asio::ssl::context> tls,
                    WebSocketOptions options)
      : acceptor_(std::move(acceptor)), local_(std::move(local)), tls_(std::move(tls)), options_(std::move(options)) {}

  const Multiaddr& local_addr() const override { return local_; }

  asio::awaitable<Result<Connection>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      // Unlike a failed handshake, a failed accept is returned to the caller. This is also how a
      // pending accept() ends after close().
      if (ec) co_return error_from(ec).context("accept WebSocket");
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(options_.tcp.nodelay), ignored);
      // Both endpoints are read before the socket is moved into the handshake. The overloads
      // taking an error code keep a peer that has already left from throwing out of the loop.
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
    // Closing cancels a pending async_accept, which then completes with an error. Connections
    // already handed out own their sockets and stay open.
    acceptor_.close(ignored);
  }

 private:
  asio::awaitable<Result<ByteStreamPtr>> handshake(tcp::socket socket) {
    if (tls_) co_return co_await websocket_detail::accept_secure(std::move(socket), *tls_, options_);
    co_return co_await websocket_detail::accept_plain(std::move(socket), options_);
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
  // Leaves TLS 1.2 and newer.
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  return ctx;
}

WebSocketTransport::WebSocketTransport(asio::any_io_executor ex, DnsResolverPtr resolver, WebSocketOptions options)
    : ex_(std::move(ex)), resolver_(std::move(resolver)), options_(std::move(options)) {}

bool WebSocketTransport::can_dial(const Multiaddr& addr) const {
  auto ws = parse_websocket_address(addr);
  // A name can be dialled only with a resolver; IP addresses need none.
  return ws && (!is_dns_name(ws->host.code()) || resolver_);
}

bool WebSocketTransport::can_listen(const Multiaddr& addr) const {
  auto ws = parse_websocket_address(addr);
  // Listening needs a literal IP to bind. A peer id or an SNI name is refused, and so is TLS when
  // there is no server context to present a certificate from.
  return ws && !addr.peer_id() && !is_dns_name(ws->host.code()) && !ws->sni && (!ws->tls || options_.tls_server);
}

asio::awaitable<Result<Connection>> WebSocketTransport::dial(Multiaddr addr) {
  auto wsa = parse_websocket_address(addr);
  if (!wsa) co_return make_error(fmt::format("WebSocket cannot dial {}", addr));
  auto fail = [&](Error e) { return e.context(fmt::format("dial {}", addr)); };

  // Where to connect: the IP itself, or the name's addresses in the resolver's order.
  std::vector<tcp::endpoint> endpoints;
  // Only host and port, without the WebSocket suffix, for the resolver and the endpoint
  // conversion.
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
  // Returned as it stands only if the resolver gave an empty list; otherwise the last endpoint's
  // failure replaces it.
  Error last_error = make_error("no address");
  for (const auto& ep : endpoints) {
    // Endpoints are tried one after another, each with the full connect_timeout: three silent
    // addresses at the default 10 seconds take up to 30.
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
  // Read now, since the socket is moved away by the handshake.
  auto local = multiaddr_of(socket->local_endpoint(ignored));

  std::string host_header = fmt::format("{}:{}", host_text(*wsa), wsa->port);
  Result<ByteStreamPtr> stream = make_error("no stream");
  if (wsa->tls) {
    auto ctx = options_.tls_client;
    if (!ctx) {
      auto sys = system_tls_client_context();
      if (!sys) co_return fail(sys.error());
      ctx = *sys;
      // Kept so that later secure dials reuse the context instead of loading the root certificates
      // again.
      options_.tls_client = ctx;
    }
    // The name the certificate must carry: the SNI component, else the host itself.
    std::string server_name = wsa->sni ? *wsa->sni : wsa->host.value_text();
    // An SNI component counts as a name even when the host is an IP. For
    // /dns4/a.example/tcp/443/tls/sni/b.example/ws the connection goes to a.example and the Host
    // header is a.example:443, but SNI and the certificate check use b.example.
    const bool name_is_ip = wsa->sni ? false : (wsa->host.code() == Code::Ip4 || wsa->host.code() == Code::Ip6);
    stream = co_await websocket_detail::connect_secure(std::move(*socket), *ctx, std::move(server_name), name_is_ip,
                                                       std::move(host_header), options_);
  } else {
    stream = co_await websocket_detail::connect_plain(std::move(*socket), std::move(host_header), options_);
  }
  if (!stream) co_return fail(stream.error());
  VK_DEBUG("libp2p::websocket", "connected", kv("addr", addr));
  Multiaddr suffix(std::vector<multiaddr::Component>(wsa->without_peer.components().begin() + 2,
                                                     wsa->without_peer.components().end()));
  co_return Connection{std::move(*stream), local.encapsulate(suffix), wsa->without_peer};
}

Result<ListenerPtr> WebSocketTransport::listen(const Multiaddr& addr) {
  auto wsa = parse_websocket_address(addr);
  if (!wsa || !can_listen(addr)) return make_error(fmt::format("WebSocket cannot listen on {}", addr));
  auto ep = tcp_endpoint_of(Multiaddr({wsa->host, multiaddr::Component::port(Code::Tcp, wsa->port)}));
  auto acceptor = open_acceptor(ex_, *ep, options_.tcp);
  if (!acceptor) return acceptor.error();
  boost::system::error_code ec;
  // Asks the socket rather than reusing ep, because a requested port 0 becomes a real port only on
  // binding.
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return error_from(ec);
  auto local = multiaddr_of(bound).encapsulate(*Multiaddr::parse(wsa->tls ? "/tls/ws" : "/ws"));
  // A null context keeps a /ws listener plain even when the options hold a server certificate.
  return ListenerPtr(std::make_unique<WebSocketListener>(std::move(*acceptor), std::move(local),
                                                         wsa->tls ? options_.tls_server : nullptr, options_));
}

}  // namespace vellumark::libp2p::transport
