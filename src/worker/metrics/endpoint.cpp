/*
 * Serves the worker's metrics to scrapers over a small HTTP server. start() opens the listening
 * socket and spawns accept_loop, which hands each accepted connection to its own serve coroutine;
 * that reads one request, answers it from WorkerMetrics::scrape() or with an error status, and
 * closes. The loop, the connections and the MetricsEndpoint handle share one State, and its
 * acceptor and connection count are worked on through its strand, so neither needs a lock. stop()
 * closes the acceptor, which ends the loop, while connections already taken run on to their answer
 * or time-out.
 */
#include "worker/metrics/endpoint.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>

namespace vellumark::worker::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr const char* kTarget = "vellumark_worker::metrics";
// Errors come back as the first element of the result instead of being thrown, so a client that
// hangs up does not unwind the coroutine past its clean-up.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Held by shared_ptr in the handle and in each running coroutine, so it lives until the last of
// them ends. The strand must stay declared before the acceptor, whose initializer uses it.
struct MetricsEndpoint::State {
  State(asio::any_io_executor ex, WorkerMetrics& m) : strand(asio::make_strand(ex)), acceptor(strand), metrics(m) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  WorkerMetrics& metrics;  // outlives the endpoint
  std::size_t active = 0;  // on the strand
};

namespace {

http::response<http::string_body> answer(http::status status, unsigned version, std::string body,
                                         const char* content_type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, content_type);
  res.set(http::field::connection, "close");
  if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

// The path is checked before the method and must match exactly: POST /metrics gets 405, POST
// /other gets 404, and so does /metrics?x=1.
http::response<http::string_body> respond(const http::request<http::empty_body>& req, WorkerMetrics& metrics) {
  if (req.target() != "/metrics") return answer(http::status::not_found, req.version(), "not found\n");
  if (req.method() != http::verb::get) return answer(http::status::method_not_allowed, req.version(), "GET only\n");
  return answer(http::status::ok, req.version(), metrics.scrape(), "text/plain; version=0.0.4; charset=utf-8");
}

// Malformed or oversized requests are answered 400; a client that left or stalled is not.
bool is_bad_request(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == beast::error_code(http::error::bad_method).category();
}

asio::awaitable<void> serve(std::shared_ptr<MetricsEndpoint::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Set once and not renewed, so the 5 seconds cover reading the request and writing the answer
  // together.
  stream.expires_after(kMetricsConnectionTimeout);
  beast::flat_buffer buffer(kMaxMetricsRequestBytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxMetricsRequestBytes);
  // Scrapes carry no body: a request announcing one, say Content-Length: 5, fails the read with an
  // HTTP parser error and gets the 400 below.
  parser.body_limit(0);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)n;
  std::optional<http::response<http::string_body>> res;
  if (!ec) {
    res = respond(parser.get(), state->metrics);
  } else if (is_bad_request(ec)) {
    res = answer(http::status::bad_request, 11, "bad request\n");
  } else {
    VK_DEBUG(kTarget, "metrics connection ended without a request", kv("err", ec.message()));
  }
  if (res) {
    auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
    (void)wec, (void)wn;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // accept_loop reads and raises the count on the strand, so it is lowered there too.
  co_await asio::dispatch(state->strand, asio::use_awaitable);
  --state->active;
}

asio::awaitable<void> accept_loop(std::shared_ptr<MetricsEndpoint::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
    // Closing the acceptor aborts a pending accept; the is_open() test catches a stop that came
    // while the loop was pausing.
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      asio::steady_timer pause(state->strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (state->active >= kMaxMetricsConnections) {
      VK_DEBUG(kTarget, "metrics connection refused: too many open");
      continue;  // the socket closes here
    }
    // Raised before the spawn, so the next turn of the loop already counts this connection.
    ++state->active;
    asio::co_spawn(state->strand, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Splits at the last colon, so "[::1]:9464" gives host "[::1]" and port 9464. The port must be
// digits to the end: "80x" and "65536" are refused, while 0 passes and lets the system choose.
// Names other than localhost are refused, as nothing is looked up.
Result<tcp::endpoint> parse_metrics_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return make_error(fmt::format("expected host:port, got {:?}", text));
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return make_error(fmt::format("invalid port in {:?}", text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return make_error(fmt::format("invalid IP address in {:?}", text));
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// Each step runs only if those before it succeeded, so the error reported is the first one. The
// accept loop holds the state itself: dropping the returned handle does not end the serving,
// stop() does.
Result<std::shared_ptr<MetricsEndpoint>> MetricsEndpoint::start(asio::any_io_executor ex, const tcp::endpoint& ep,
                                                                WorkerMetrics& metrics) {
  auto state = std::make_shared<State>(ex, metrics);
  boost::system::error_code ec;
  state->acceptor.open(ep.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(static_cast<int>(kMaxMetricsConnections), ec);
  if (ec) {
    return make_error(os_error_text(ec.value()))
        .context(fmt::format("metrics endpoint {}:{}", ep.address().to_string(), ep.port()));
  }
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  return std::make_shared<MetricsEndpoint>(std::move(state));
}

// Tells the real port after a start on port 0; on a closed acceptor it returns an empty endpoint
// instead of throwing.
tcp::endpoint MetricsEndpoint::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

// May be called from any thread: the close is passed to the strand, and the captured pointer keeps
// the state alive until it has run.
void MetricsEndpoint::stop() {
  asio::dispatch(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

}  // namespace vellumark::worker::metrics
