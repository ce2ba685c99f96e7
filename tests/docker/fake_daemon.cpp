/*
 * Plays canned HTTP replies over a Unix socket, one request per connection, and keeps a copy of
 * what was asked. The reply helpers build raw bytes up front, so a route can hold a valid answer,
 * a broken one or none. The accept loop and the connection coroutines share one io_context, run by
 * a single background thread. A request is recorded and matched under the mutex that the reading
 * methods also take. Routes are set before that thread starts and do not change afterwards, so a
 * repeated request gets the same reply.
 */
#include "fake_daemon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace vellumark::worker::docker::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;

Reply http_reply(unsigned status, std::string content_type, std::string body) {
  std::string raw = fmt::format("HTTP/1.1 {} X\r\n", status);
  if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
  raw += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  raw += body;
  return Reply{raw, false};
}

Reply chunked_reply(unsigned status, std::string content_type, const std::vector<std::string>& pieces, bool finish) {
  std::string raw = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n", status,
                                content_type);
  for (const auto& p : pieces) {
    // An empty piece would be written as a zero-size chunk, which ends a chunked body early. Sizes
    // are hexadecimal: a 16-byte piece starts with "10".
    if (p.empty()) continue;
    raw += fmt::format("{:x}\r\n", p.size()) + p + "\r\n";
  }
  if (finish) raw += "0\r\n\r\n";
  return Reply{raw, !finish};
}

std::string log_frame(unsigned char stream, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  // A 14-byte payload gives the length bytes 0, 0, 0, 14; bytes 1 to 3 keep their zeros from the
  // fill.
  auto n = static_cast<std::uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

struct FakeDaemon::Impl {
  asio::io_context io;
  local::acceptor acceptor{io};
  Routes routes;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::vector<std::shared_ptr<local::socket>> held;  // hanging connections stay open

  asio::awaitable<void> serve(std::shared_ptr<local::socket> sock) {
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    // Build contexts arrive as a request body, and Beast's default limit of 1 MiB for requests
    // could refuse them; this allows 64 MiB.
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(*sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    const auto& req = parser.get();
    SeenRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string t = r.target;
    // "/v1.45/build?t=x" becomes path "/build" and query "t=x"; without a '?' the npos length
    // keeps the whole rest as the path.
    if (t.starts_with("/v1.45")) t = t.substr(6);
    auto q = t.find('?');
    r.path = t.substr(0, q);
    r.query = q == std::string::npos ? "" : t.substr(q + 1);
    r.content_type = std::string(req[http::field::content_type]);
    r.host = std::string(req[http::field::host]);
    r.body = req.body();
    Reply reply;
    {
      std::lock_guard lock(mu);
      // Recorded before the reply is written, so a client that has its answer finds its request in
      // requests(). The lock ends before the next co_await, so it is not held while suspended.
      seen.push_back(r);
      auto it = routes.find(r.method + " " + r.path);
      reply = it != routes.end() ? it->second : http_reply(404, "application/json", R"({"message":"no such route"})");
    }
    if (!reply.raw.empty()) {
      auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(reply.raw), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;
    }
    if (reply.hang) {
      // Without this reference the socket would close when the coroutine returns, and the client
      // would see an end of stream instead of silence.
      held.push_back(sock);
      co_return;
    }
    boost::system::error_code ignored;
    // Closing the sending side shows the client the end of the answer, or an end with no answer at
    // all when raw is empty.
    sock->shutdown(local::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes away.
    char drain[256];
    while (true) {
      auto [rec, rn] = co_await sock->async_read_some(asio::buffer(drain), asio::as_tuple(asio::use_awaitable));
      (void)rn;
      if (rec) break;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = std::make_shared<local::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(sock), asio::detached);
    }
  }
};

FakeDaemon::FakeDaemon(Routes routes) : impl_(std::make_shared<Impl>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vk-fake-daemon-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socket_path_ = dir_ / "docker.sock";
  impl_->routes = std::move(routes);
  // The socket listens before the constructor returns, so a client can connect at once. The accept
  // loop is spawned before run(), which would return immediately if it had no work.
  impl_->acceptor.open();
  impl_->acceptor.bind(local::endpoint(socket_path_.string()));
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

FakeDaemon::~FakeDaemon() {
  // stop() makes run() return even with coroutines suspended, so join() does not wait for hanging
  // clients.
  impl_->io.stop();
  thread_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<SeenRequest> FakeDaemon::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> FakeDaemon::request_lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
  return out;
}

FakeDaemon::Routes FakeDaemon::happy_routes() {
  Routes r;
  r["GET /_ping"] = http_reply(200, "text/plain", "OK");
  // The second chunk ends inside a record that the third completes, so a reader has to join chunks
  // before parsing.
  r["POST /build"] = chunked_reply(200, "application/json",
                                   {R"({"stream":"STEP 1/4: FROM python:3.11-slim\n"})" "\r\n",
                                    R"({"aux":{"ID":"sha256:1234"}})" "\n" R"({"stream":"Successfully built)",
                                    R"( 1234\n"})" "\n"});
  r["POST /containers/create"] = http_reply(201, "application/json", R"({"Id":"c0ffee","Warnings":[]})");
  r["POST /containers/c0ffee/start"] = http_reply(204, "", "");
  r["POST /containers/c0ffee/wait"] = chunked_reply(200, "application/json", {R"({"StatusCode":0,"Error":null})" "\n"});
  r["POST /containers/c0ffee/kill"] = http_reply(204, "", "");
  // Two frames share the first chunk, one frame is blank, and the two bytes of one UTF-8 character
  // fall into separate frames.
  r["GET /containers/c0ffee/logs"] =
      chunked_reply(200, "application/octet-stream",
                    {log_frame(1, "  first line \n") + log_frame(2, "warn: on stderr\n"), log_frame(1, " \t\n"),
                     log_frame(1, "caf\xC3"), log_frame(1, "\xA9 ok\n") + log_frame(1, "bad \xFF byte\n")});
  r["DELETE /containers/c0ffee"] = http_reply(204, "", "");
  r["DELETE /images/vellumark-job-abcdef12:latest"] = http_reply(200, "application/json", "[]");
  return r;
}

}  // namespace vellumark::worker::docker::testing
