/*
 * Turns each Docker operation into one HTTP/1.1 request on the daemon's Unix socket and its answer
 * into a Result value. A call builds its request, opens an Exchange of its own, sends with begin,
 * checks the status and only then reads the body. Calls with short answers go through simple_call;
 * build, wait and logs drive the Exchange themselves and feed each piece to a decoder as it
 * arrives. Calls share only the executor, the socket path and the options, and their coroutines
 * use these in place, so the client must outlive a call in progress.
 */
#include "worker/docker/docker_client.hpp"

#include "common/utf8.hpp"
#include "worker/docker/stream_decoders.hpp"
#include "worker/docker/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vellumark::worker::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::string select_endpoint(const char* docker_host) {
  if (docker_host) {
    std::string_view v(docker_host);
    if (v.size() > 6 && v.starts_with("unix://") && utf8::valid(v)) return std::string(v);
  }
  return std::string(kDefaultEndpoint);
}

namespace {

// Serves both as the parser's header limit and as the capacity of the read buffer.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// 1 MiB. A longer answer is an error, not a truncated body.
constexpr std::size_t kMaxSmallBodyBytes = 1 << 20;
// 64 MiB, counted over the raw log stream, so frame headers count as well as text.
constexpr std::size_t kMaxLogBytes = 64 << 20;
// A container's description (its labels, mounts, state); larger answers are refused.
constexpr std::size_t kMaxInspectBytes = 4 << 20;

// {"vellumark.worker":"<owner>"}: the labels a build gives its image.
std::string owner_labels_json(std::string_view owner) {
  // Serializing through json::object escapes quotes and backslashes in the owner, which pasting
  // strings together would not.
  json::object labels;
  labels[kOwnerLabel] = owner;
  return json::serialize(labels);
}

// {"label":["vellumark.worker=<owner>"]}: the list filter for what carries that label.
std::string owner_filter_json(std::string_view owner) {
  json::object filters;
  filters["label"] = json::array{json::value(std::string(kOwnerLabel) + "=" + std::string(owner))};
  return json::serialize(filters);
}

using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;
using Request = http::request<http::string_body>;

// When a read or write must be over; nullopt: no limit.
using Expiry = std::optional<Clock::time_point>;

// The result is a fixed point in time, so one value passed to several operations bounds them
// together, not one by one.
Expiry after(Clock::duration d) { return Clock::now() + d; }

// One request on its own connection: send it, read the answer's header, then its body in
// pieces. Closing the connection is the only way an exchange ends early.
class Exchange {
 public:
  explicit Exchange(const asio::any_io_executor& ex) : stream_(ex) {
    parser_.header_limit(kMaxHeaderBytes);
    // Beast's default body limit would otherwise fail a long build or log stream.
    parser_.body_limit(boost::none);  // callers count what they keep
  }

  asio::awaitable<Result<void>> begin(const std::string& socket_path, Request req, Expiry expiry) {
    // Set once for connect, send and header together: with a 120 s expiry, a connect that takes 50
    // s leaves 70 s for the other two. Sending a large build context spends the same time.
    set_expiry(expiry);
    auto [cec] = co_await stream_.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                                asio::as_tuple(asio::use_awaitable));
    if (cec) co_return transport_error("connect to " + socket_path, cec);
    auto [wec, wn] = co_await http::async_write(stream_, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return transport_error("send request", wec);
    // Body bytes that arrive along with the header stay in buffer_, so read_some must go on with
    // the same buffer and parser.
    auto [rec, rn] = co_await http::async_read_header(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return transport_error("read answer", rec);
    co_return Result<void>{};
  }

  unsigned status() const { return parser_.get().result_int(); }
  // 304 is the daemon's answer when a container is already in the wanted state, for example
  // started twice; that counts as success.
  bool ok() const { return (status() >= 200 && status() < 300) || status() == 304; }
  bool done() const { return parser_.is_done(); }

  // The next piece of the body (possibly empty); empty and done() at the end.
  asio::awaitable<Result<std::string_view>> read_some(Expiry expiry) {
    if (parser_.is_done()) co_return std::string_view{};
    // Replaces the expiry left by begin or the previous piece, which would otherwise cut this read
    // short.
    set_expiry(expiry);
    auto& body = parser_.get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer only means that chunk_ is full. The bytes in it are good, and the next call
    // takes up the rest.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return transport_error("read answer", ec);
    // After the read, body.size is the room left over: 16384 bytes offered and 16000 left means
    // 384 were read. The view points into chunk_, so the next read_some overwrites it.
    co_return std::string_view(chunk_.data(), chunk_.size() - body.size);
  }

  // The rest of the body, at most `limit` bytes.
  asio::awaitable<Result<std::string>> read_all(std::size_t limit, Clock::duration idle) {
    std::string out;
    while (!done()) {
      // The idle time starts afresh for each piece: it bounds silence, not the whole transfer.
      auto piece = co_await read_some(after(idle));
      if (!piece) co_return piece.error();
      // Checked before appending, so out never grows past the limit. With a limit of 65536, 60000
      // bytes held and a piece of 8000, the sum 68000 is refused; exactly 65536 would pass.
      if (out.size() + piece->size() > limit) co_return make_error(fmt::format("answer longer than {} bytes", limit));
      out.append(*piece);
    }
    co_return out;
  }

  // The error for an answer whose status is not a success: status plus the daemon's message.
  asio::awaitable<Error> status_error(Clock::duration idle) {
    // If the body can't be read, the error still carries the status, with an empty message, so a
    // transport failure here does not hide the daemon's refusal.
    auto body = co_await read_all(64 * 1024, idle);
    co_return make_error(daemon_error_text(status(), body ? std::string_view(*body) : std::string_view{}));
  }

 private:
  void set_expiry(Expiry expiry) {
    if (expiry) {
      stream_.expires_at(*expiry);
    } else {
      // Needed even for "no limit": the expiry set by begin stays in force until it is replaced.
      stream_.expires_never();
    }
  }

  static Error transport_error(std::string_view what, const boost::system::error_code& ec) {
    // On a timeout Beast closes the socket, so the Exchange cannot be used again after this error.
    if (ec == beast::error::timeout) return make_error(fmt::format("{}: Docker daemon did not answer in time", what));
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
      return make_error(fmt::format("{}: connection closed by the Docker daemon", what));
    }
    return make_error(fmt::format("{}: {}", what, ec.message()));
  }

  Stream stream_;
  beast::flat_buffer buffer_{kMaxHeaderBytes};
  // With buffer_body the parser writes the body into memory that read_some lends it and stores
  // none itself, so a long stream needs no more than chunk_.
  http::response_parser<http::buffer_body> parser_;
  std::array<char, 16 * 1024> chunk_{};
};

Request make_request(http::verb verb, std::string target) {
  // 11 is Beast's notation for HTTP/1.1. The target must already be percent-encoded, since it is
  // only put behind the API prefix: "/_ping" becomes "/v1.45/_ping".
  Request req{verb, std::string(kApiPrefix) + target, 11};
  // HTTP/1.1 requires a Host field; a Unix socket has no host name, so a fixed word stands in.
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "vellumark-worker");
  return req;
}

Request json_request(http::verb verb, std::string target, const json::object& body) {
  Request req = make_request(verb, std::move(target));
  req.set(http::field::content_type, "application/json");
  req.body() = json::serialize(body);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  return req;
}

Request empty_request(http::verb verb, std::string target) {
  Request req = make_request(verb, std::move(target));
  // For a POST this states Content-Length: 0, which tells the daemon that no body follows.
  req.prepare_payload();
  return req;
}

std::string container_path(std::string_view id, std::string_view rest) {
  // Only the id is encoded. The rest goes in as it is and brings its own "/" or "?".
  return "/containers/" + percent_encode(id) + std::string(rest);
}

}  // namespace

// Checks the endpoint without connecting: a socket file whose daemon is not running passes here
// and fails at the first request.
Result<DockerClient> DockerClient::create(asio::any_io_executor ex, std::string_view endpoint, ClientOptions options) {
  constexpr std::string_view kScheme = "unix://";
  if (!endpoint.starts_with(kScheme)) return make_error(fmt::format("unsupported Docker endpoint {}", endpoint));
  std::string path(endpoint.substr(kScheme.size()));
  // A Unix socket address holds a path of limited length (with its NUL); a longer one can
  // never be connected to, and asio would throw when asked to.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return make_error(fmt::format("Docker socket path is {} bytes long; a Unix socket address holds at most {}",
                                  path.size(), sizeof(sockaddr_un::sun_path) - 1));
  }
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    // For an empty path stat was never called, so errno would hold some older error.
    int err = path.empty() ? ENOENT : errno;
    return make_error(os_error_text(err)).context(fmt::format("Docker socket {} not found", path));
  }
  return DockerClient(std::move(ex), std::move(path), options);
}

// Sends a request whose answer is small and read whole; returns the body of a success.
static asio::awaitable<Result<std::string>> simple_call(const asio::any_io_executor& ex, const std::string& socket,
                                                        const ClientOptions& opts, Request req) {
  // The connection lives in this coroutine's frame and closes when it returns, on success, error
  // or cancellation.
  Exchange x(ex);
  if (auto r = co_await x.begin(socket, std::move(req), after(opts.answer_timeout)); !r) co_return r.error();
  if (!x.ok()) co_return co_await x.status_error(opts.answer_timeout);
  co_return co_await x.read_all(kMaxSmallBodyBytes, opts.answer_timeout);
}

asio::awaitable<Result<void>> DockerClient::ping() {
  Request req = empty_request(http::verb::get, "/_ping");
  auto r = co_await simple_call(ex_, socket_path_, options_, std::move(req));
  if (!r) co_return r.error().context("ping");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DockerClient::build_image(std::string context, std::string_view tag,
                                                        BuildRecordHandler on_record, std::string_view owner) {
  // forcerm: a failed build must not leave its intermediate containers (and the layers they
  // pin) behind on a worker that runs for months.
  std::string target = "/build?dockerfile=Dockerfile&t=" + percent_encode(tag) + "&rm=true&forcerm=true";
  if (!owner.empty()) target += "&labels=" + percent_encode(owner_labels_json(owner));
  Request req = make_request(http::verb::post, std::move(target));
  req.set(http::field::content_type, "application/x-tar");
  req.body() = std::move(context);
  req.prepare_payload();

  Exchange x(ex_);
  if (auto r = co_await x.begin(socket_path_, std::move(req), after(options_.answer_timeout)); !r) co_return r.error();
  if (!x.ok()) co_return co_await x.status_error(options_.answer_timeout);

  JsonRecordReader reader;
  std::vector<json::value> records;
  const auto build_end = Clock::now() + options_.build_time_limit;
  std::size_t printed = 0;
  while (!x.done()) {
    // Whichever comes first: the idle timeout or the end of the build's time.
    auto expiry = after(options_.build_idle_timeout);
    // With the default options the idle expiry is 30 minutes ahead and the build's end at most 15,
    // so at_limit is true from the first turn. The idle timeout takes effect only when it is set
    // shorter than the time left.
    const bool at_limit = build_end <= *expiry;
    if (at_limit) expiry = build_end;
    auto piece = co_await x.read_some(expiry);
    if (!piece) {
      // at_limit alone does not prove a timeout: a connection that breaks after 3 minutes also
      // lands here and must keep its transport error, so the clock decides.
      if (at_limit && Clock::now() >= build_end) {
        co_return make_error(fmt::format("the image build ran longer than {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(options_.build_time_limit).count()));
      }
      co_return piece.error();
    }
    printed += piece->size();
    if (printed > options_.max_build_output_bytes) {
      co_return make_error(fmt::format("the image build printed more than {} bytes", options_.max_build_output_bytes));
    }
    records.clear();
    auto fed = reader.feed(*piece, records);
    for (const auto& rec : records) {
      // Stopping by the handler counts as success here, so the caller must remember why it
      // stopped; run_steps checks its build_error before this result. Returning also closes the
      // connection.
      if (!on_record(parse_build_record(rec))) co_return Result<void>{};
    }
    // Checked after the loop so that records decoded before the bad bytes still reach on_record,
    // such as one with the daemon's own error.
    if (!fed) co_return fed.error();
  }
  if (reader.mid_record()) co_return make_error("build stream ended inside a record");
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> DockerClient::create_container(std::string_view name, const json::object& config) {
  Request req = json_request(http::verb::post, "/containers/create?name=" + percent_encode(name), config);
  auto body = co_await simple_call(ex_, socket_path_, options_,
                                   std::move(req));
  if (!body) co_return body.error();
  co_return parse_create_answer(*body);
}

asio::awaitable<Result<void>> DockerClient::start_container(std::string_view id) {
  Request req = empty_request(http::verb::post, container_path(id, "/start"));
  auto r = co_await simple_call(ex_, socket_path_, options_, std::move(req));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

asio::awaitable<Result<WaitOutcome>> DockerClient::wait_container(std::string_view id, Deadline deadline) {
  // The daemon answers at once and sends the record when the container stops: the header
  // is bounded by the answer timeout (and the deadline), the record by the deadline alone.
  Exchange x(ex_);
  Expiry header_expiry = after(options_.answer_timeout);
  // With an answer timeout of 120 s and a deadline 60 s away, the header must arrive within 60 s.
  if (deadline && *deadline < *header_expiry) header_expiry = deadline;
  Request req = empty_request(http::verb::post, container_path(id, "/wait?condition=not-running"));
  auto r = co_await x.begin(socket_path_, std::move(req), header_expiry);
  auto deadline_passed = [&] { return deadline && Clock::now() >= *deadline; };
  if (!r) {
    // Any failure at or past the deadline counts as the deadline, whatever its cause; the caller
    // then kills the container instead of reporting a transport error.
    if (deadline_passed()) co_return WaitOutcome{WaitOutcome::Kind::DeadlinePassed, 0};
    co_return r.error();
  }
  if (!x.ok()) co_return co_await x.status_error(options_.answer_timeout);

  JsonRecordReader reader(64 * 1024);
  std::vector<json::value> records;
  while (!x.done()) {
    auto piece = co_await x.read_some(deadline);
    if (!piece) {
      if (deadline_passed()) co_return WaitOutcome{WaitOutcome::Kind::DeadlinePassed, 0};
      co_return piece.error();
    }
    if (auto fed = reader.feed(*piece, records); !fed) co_return fed.error().context("read wait answer");
    // The first complete record decides the outcome, so records needs no clearing between turns
    // and the rest of the stream is left unread.
    if (!records.empty()) {
      auto code = parse_wait_record(records.front());
      if (!code) co_return code.error();
      co_return WaitOutcome{WaitOutcome::Kind::Exited, *code};
    }
  }
  if (reader.mid_record()) co_return make_error("wait answer ended inside a record");
  // A clean end without a record says nothing about the exit code, so it gets its own kind;
  // run_steps treats it as a failure.
  co_return WaitOutcome{WaitOutcome::Kind::EndedWithoutRecord, 0};
}

asio::awaitable<Result<void>> DockerClient::kill_container(std::string_view id) {
  Request req = empty_request(http::verb::post, container_path(id, "/kill"));
  auto r = co_await simple_call(ex_, socket_path_, options_, std::move(req));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DockerClient::container_logs(std::string_view id, LogItemHandler on_item) {
  Exchange x(ex_);
  auto target = container_path(id, "/logs?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=500");
  Request req = empty_request(http::verb::get, std::move(target));
  if (auto r = co_await x.begin(socket_path_, std::move(req), after(options_.answer_timeout)); !r) co_return r.error();
  if (!x.ok()) co_return co_await x.status_error(options_.answer_timeout);

  LogFrameDemuxer demux;
  std::vector<std::string> items;
  std::size_t total = 0;
  while (!x.done()) {
    // The expiry is computed anew after the items are handed on, so time spent in on_item does not
    // count against the daemon.
    auto piece = co_await x.read_some(after(options_.answer_timeout));
    if (!piece) co_return piece.error();
    total += piece->size();
    if (total > kMaxLogBytes) co_return make_error(fmt::format("log longer than {} bytes", kMaxLogBytes));
    items.clear();
    auto fed = demux.feed(*piece, items);
    for (auto& item : items) {
      auto forwarded = on_item(std::move(item));
      // Each item is awaited before the next, which keeps their order and lets a slow receiver
      // hold back further reading from the daemon.
      co_await std::move(forwarded);
    }
    if (!fed) co_return fed.error();
  }
  if (demux.mid_frame()) co_return make_error("log stream ended inside a frame");
  co_return Result<void>{};
}

asio::awaitable<Result<ContainerLookup>> DockerClient::find_container(std::string_view name) {
  Request req = empty_request(http::verb::get, container_path(name, "/json"));
  Exchange x(ex_);
  if (auto r = co_await x.begin(socket_path_, std::move(req), after(options_.answer_timeout)); !r) co_return r.error();
  // Must come before the ok() check: a missing container is a valid answer here, not an error.
  // This is also why the call does not use simple_call, which would turn 404 into an error.
  if (x.status() == 404) co_return ContainerLookup{};
  if (!x.ok()) co_return co_await x.status_error(options_.answer_timeout);
  auto body = co_await x.read_all(kMaxInspectBytes, options_.answer_timeout);
  if (!body) co_return body.error();
  co_return parse_container_lookup(*body, kOwnerLabel);
}

asio::awaitable<Result<std::vector<std::string>>> DockerClient::containers_owned_by(std::string_view owner) {
  // Without all=true the daemon lists only running containers and would leave out stopped ones.
  Request req = empty_request(http::verb::get,
                              "/containers/json?all=true&filters=" + percent_encode(owner_filter_json(owner)));
  auto body = co_await simple_call(ex_, socket_path_, options_, std::move(req));
  if (!body) co_return body.error();
  co_return parse_listed_ids(*body);
}

asio::awaitable<Result<std::vector<std::string>>> DockerClient::images_owned_by(std::string_view owner) {
  Request req = empty_request(http::verb::get, "/images/json?filters=" + percent_encode(owner_filter_json(owner)));
  auto body = co_await simple_call(ex_, socket_path_, options_, std::move(req));
  if (!body) co_return body.error();
  co_return parse_listed_ids(*body);
}

asio::awaitable<Result<void>> DockerClient::remove_container(std::string_view id) {
  // force=true also removes a running container by killing it, so no kill is needed first. The
  // daemon takes a name in place of an id, which run_steps uses for a stale container.
  Request req = empty_request(http::verb::delete_, container_path(id, "?v=false&force=true&link=false"));
  auto r = co_await simple_call(ex_, socket_path_, options_,
                                std::move(req));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DockerClient::remove_image(std::string_view name) {
  // No force flag is sent, so the daemon refuses an image that a container still uses; callers
  // remove the container first.
  Request req = empty_request(http::verb::delete_, "/images/" + percent_encode(name, ":/"));
  auto r = co_await simple_call(ex_, socket_path_, options_,
                                std::move(req));
  if (!r) co_return r.error();
  co_return Result<void>{};
}

}  // namespace vellumark::worker::docker
