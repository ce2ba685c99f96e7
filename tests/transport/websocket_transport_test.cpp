/*
 * Tests WebSocket dialing and listening, plain and over TLS, against loopback listeners. Unlike a
 * TCP connect, a WebSocket dial finishes only after the server has answered the handshake, so a
 * background loop accepts connections and leaves them in an Inbox while the test dials. exchange()
 * then takes the accepted side from the inbox, sends data both ways and checks how a close is
 * seen. The TLS tests make their own certificate and vary the name and the trusted roots to see
 * which dials fail.
 */
#include "libp2p/transport/websocket_transport.hpp"
#include "support/multiaddr_text.hpp"
#include "run_coroutine.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vellumark::libp2p::transport {
namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using vellumark::testing::run;
using namespace asio::experimental::awaitable_operators;
using multiaddr::Code;

using vellumark::test::ma;

// A self-signed certificate for "localhost" and 127.0.0.1, made fresh for each test.
struct TestCertificate {
  // Both are owned here and freed in the destructor. The contexts made below take their own
  // references, so they may outlive this object.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a minute in the past, so the certificate is already valid when the handshake checks
    // it, and ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same, which makes the certificate self-signed and lets a client
    // trust it directly as a root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Host checks go by these entries. The IP entry is needed for the /ip4 address that carries no
    // name, the DNS entry for the others.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  std::shared_ptr<ssl::context> server() const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx->native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
    return ctx;
  }
  std::shared_ptr<ssl::context> trusting_client() const {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The certificate is its own root, so adding it to the store is enough for the chain to
    // verify.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), cert);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  }
};

// Returns n bytes of text, or what arrived so far plus the error message, so a comparison shows
// the cause. The cap on each read keeps bytes after the first n in the stream.
asio::awaitable<std::string> read_exactly(ByteStream& s, std::size_t n) {
  std::string out;
  char buf[7];  // smaller than the messages, so reads continue inside a message
  while (out.size() < n) {
    auto r = co_await s.read_some(asio::buffer(buf, std::min(sizeof buf, n - out.size())));
    if (r.ec) co_return out + "<" + r.ec.message() + ">";
    out.append(buf, r.bytes);
  }
  co_return out;
}

// Accepts in the background (a WebSocket dial needs the server's handshake while it runs).
struct Inbox {
  explicit Inbox(asio::any_io_executor ex) : signal(ex) {}
  std::deque<Result<Connection>> items;
  // Works as a wake-up signal, not a clock: the waiter sets the latest possible expiry and
  // accept_loop() cancels the wait when an item is queued.
  asio::steady_timer signal;
};

// Shares ownership of the inbox but only borrows the listener, which must stay alive while the
// loop runs.
asio::awaitable<void> accept_loop(std::shared_ptr<Inbox> inbox, Listener* listener) {
  for (;;) {
    auto c = co_await listener->accept();
    // Read before c is moved away. The failure is queued as well, so a waiter gets the error
    // instead of waiting for a connection that will not come.
    const bool stop = !c;
    inbox->items.push_back(std::move(c));
    inbox->signal.cancel();
    if (stop) co_return;
  }
}

std::shared_ptr<Inbox> start_accepting(asio::io_context& io, Listener& listener) {
  auto inbox = std::make_shared<Inbox>(io.get_executor());
  asio::co_spawn(io, accept_loop(inbox, &listener), asio::detached);
  return inbox;
}

asio::awaitable<Result<Connection>> next_accepted(std::shared_ptr<Inbox> inbox) {
  // The queue is checked before each wait, so a connection accepted earlier is returned at once,
  // even though its cancel() found nobody waiting.
  while (inbox->items.empty()) {
    inbox->signal.expires_at(std::chrono::steady_clock::time_point::max());
    // as_tuple delivers the cancellation as a value; otherwise the normal wake-up would be thrown
    // as an exception.
    co_await inbox->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto c = std::move(inbox->items.front());
  inbox->items.pop_front();
  co_return c;
}

// Dials, takes the accepted side and exchanges messages both ways.
asio::awaitable<Result<void>> exchange(Transport& dialer, std::shared_ptr<Inbox> inbox, Multiaddr dial_addr) {
  auto dialed = co_await dialer.dial(dial_addr);
  if (!dialed) co_return dialed.error();
  auto accepted = co_await next_accepted(inbox);
  if (!accepted) co_return accepted.error();
  std::string a = "first message", b = "second";
  co_await dialed->stream->write(asio::buffer(a));
  co_await dialed->stream->write(asio::buffer(b));
  // Two messages are read back as one run of 19 bytes, so message borders must not show in the
  // stream. With a 7-byte buffer this takes at least three reads.
  EXPECT_EQ(co_await read_exactly(*accepted->stream, a.size() + b.size()), a + b);
  std::string reply(100000, 'r');  // larger than one TCP segment
  co_await accepted->stream->write(asio::buffer(reply));
  EXPECT_EQ(co_await read_exactly(*dialed->stream, reply.size()), reply);
  // A close frame reads as the end of the stream on the other side.
  char c;
  // Both run at the same time because they depend on each other: the read ends only when the close
  // arrives, and a peer answers a WebSocket close while it is reading.
  auto [end, closing] = co_await (dialed->stream->read_some(asio::buffer(&c, 1)) && accepted->stream->close_write());
  (void)closing;
  EXPECT_EQ(end.ec, asio::error::eof) << end.ec.message();
  EXPECT_EQ(accepted->remote_addr.components().back().code(), Code::Ws);
  co_return Result<void>{};
}

// Puts the listener's real port into the pattern: with port 4001, "/dns4/localhost/tcp/{}/wss"
// becomes "/dns4/localhost/tcp/4001/wss". fmt::runtime is needed because the pattern is not a
// compile-time constant.
Multiaddr with_port(std::string_view pattern, const Multiaddr& bound) {
  return ma(fmt::format(fmt::runtime(pattern), *bound.components()[1].port_value()));
}

struct AddressCase {
  const char* addr;
  bool dial;
  bool listen;
};

class WebSocketAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebSocketAddresses, TakesWsAndWssShapes) {
  asio::io_context io;
  WebSocketTransport ws(io.get_executor(), *DnsResolver::create(io.get_executor()));
  EXPECT_EQ(ws.can_dial(ma(GetParam().addr)), GetParam().dial);
  EXPECT_EQ(ws.can_listen(ma(GetParam().addr)), GetParam().listen);
}

// Listening is expected only for a plain /ws on an IP address with nothing after it. Dialing also
// takes host names, the TLS forms and a trailing peer id, but not /dnsaddr or a repeated /ws.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketAddresses,
    ::testing::Values(AddressCase{"/ip4/127.0.0.1/tcp/1/ws", true, true}, AddressCase{"/ip6/::1/tcp/1/ws", true, true},
                      AddressCase{"/dns4/example.com/tcp/443/wss", true, false},
                      AddressCase{"/dns/example.com/tcp/443/tls/ws", true, false},
                      AddressCase{"/ip4/192.0.2.1/tcp/443/tls/sni/example.com/ws", true, false},
                      AddressCase{"/ip4/127.0.0.1/tcp/1/wss", true, false},  // no server certificate configured
                      AddressCase{"/ip4/127.0.0.1/tcp/1/ws/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", true, false},
                      AddressCase{"/ip4/127.0.0.1/tcp/1", false, false}, AddressCase{"/ip4/127.0.0.1/udp/1/ws", false, false},
                      AddressCase{"/ip4/127.0.0.1/tcp/1/tls", false, false},
                      AddressCase{"/ip4/127.0.0.1/tcp/1/ws/ws", false, false},
                      AddressCase{"/dnsaddr/example.com/tcp/1/ws", false, false}));

TEST(WebSocketTransport, CarriesBinaryMessagesOverLoopback) {
  asio::io_context io;
  WebSocketTransport ws(io.get_executor(), *DnsResolver::create(io.get_executor()));
  auto listener = ws.listen(ma("/ip4/127.0.0.1/tcp/0/ws"));
  ASSERT_TRUE(listener) << listener.error().chain();
  const Multiaddr bound = (*listener)->local_addr();
  EXPECT_EQ(bound.components().back().code(), Code::Ws);
  EXPECT_NE(bound.components()[1].port_value(), 0);
  // One loop serves both exchanges below, since it goes on accepting after each connection.
  auto inbox = start_accepting(io, **listener);
  auto r = run(io, exchange(ws, inbox, bound));
  EXPECT_TRUE(r) << r.error().chain();
  // The same listener by name, which the transport resolves itself.
  r = run(io, exchange(ws, inbox, with_port("/dns4/localhost/tcp/{}/ws", bound)));
  EXPECT_TRUE(r) << r.error().chain();
}

TEST(WebSocketTransport, SecureWebSocketChecksTheCertificate) {
  asio::io_context io;
  TestCertificate cert;
  WebSocketOptions server_opts;
  server_opts.tls_server = cert.server();
  // The server gets no resolver, as it only listens on an IP address.
  WebSocketTransport server(io.get_executor(), nullptr, server_opts);
  auto listener = server.listen(ma("/ip4/127.0.0.1/tcp/0/tls/ws"));
  ASSERT_TRUE(listener) << listener.error().chain();
  const Multiaddr bound = (*listener)->local_addr();

  WebSocketOptions client_opts;
  client_opts.tls_client = cert.trusting_client();
  WebSocketTransport client(io.get_executor(), *DnsResolver::create(io.get_executor()), client_opts);
  auto inbox = start_accepting(io, **listener);
  // Three sources for the name to verify: the DNS name dialed, an explicit sni on an IP address,
  // and the bare IP address, which must match the certificate's IP entry.
  for (const char* pattern : {"/dns4/localhost/tcp/{}/wss", "/ip4/127.0.0.1/tcp/{}/tls/sni/localhost/ws",
                              "/ip4/127.0.0.1/tcp/{}/wss"}) {
    SCOPED_TRACE(pattern);
    auto r = run(io, exchange(client, inbox, with_port(pattern, bound)));
    EXPECT_TRUE(r) << r.error().chain();
  }

  // A name the certificate does not carry fails the TLS handshake.
  auto wrong = run(io, client.dial(with_port("/ip4/127.0.0.1/tcp/{}/tls/sni/other.example/ws", bound)));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().chain().find("TLS handshake"), std::string::npos) << wrong.error().chain();

  // The system's roots do not include the test certificate.
  WebSocketTransport system_roots(io.get_executor(), *DnsResolver::create(io.get_executor()));
  auto untrusted = run(io, system_roots.dial(with_port("/dns4/localhost/tcp/{}/wss", bound)));
  ASSERT_FALSE(untrusted);
  // The name localhost does match the certificate, so the failure comes from the missing trust
  // alone.
  EXPECT_NE(untrusted.error().chain().find("certificate verify failed"), std::string::npos) << untrusted.error().chain();
}

TEST(WebSocketTransport, FailsCleanlyWhenTheServerRefusesTheUpgrade) {
  asio::io_context io;
  TcpTransport tcp(io.get_executor());
  auto listener = tcp.listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  // The lambda itself is passed, not its result, so co_spawn keeps the closure alive while the
  // coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await (*listener)->accept();
    if (!conn) co_return;
    char buf[512];
    // The request is read but not examined, since the answer is the same whatever it says.
    co_await conn->stream->read_some(asio::buffer(buf));
    // A complete HTTP response with a status other than 101, so the client sees a refusal and not
    // just a lost connection.
    std::string_view answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    co_await conn->stream->write(asio::buffer(answer.data(), answer.size()));
    co_await conn->stream->close_write();
  }, asio::detached);
  WebSocketTransport ws(io.get_executor(), nullptr);
  // Adds /ws to the plain TCP listener's address, so the WebSocket transport dials a server that
  // does not speak its protocol.
  auto r = run(io, ws.dial((*listener)->local_addr().encapsulate(ma("/ws"))));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("WebSocket handshake"), std::string::npos) << r.error().chain();
}

}  // namespace
}  // namespace vellumark::libp2p::transport
