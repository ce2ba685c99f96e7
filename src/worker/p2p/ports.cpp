/*
 * Reads a port number out of a multiaddress text and looks for a TCP port that can be listened on.
 * The search itself knows nothing of sockets: it walks a window of port numbers and asks a
 * callback about each, and the probing variant supplies a callback that opens a real acceptor. No
 * state is kept between calls.
 */
#include "worker/p2p/ports.hpp"

#include "common/log.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>

namespace vellumark::worker::p2p {

namespace asio = boost::asio;

std::optional<std::uint16_t> extract_port(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = text.find('/', pos);
    parts.push_back(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "tcp" && parts[i] != "udp") continue;
    std::string_view num = parts[i + 1];
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    // One plus sign is accepted, so "+9020" gives 9020, while "++9020" is passed over and the
    // search goes on to later parts.
    if (num.empty() || num.front() == '+' || num.front() == '-') continue;
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
    if (ec == std::errc{} && ptr == num.data() + num.size()) return port;
  }
  return std::nullopt;
}

std::uint16_t first_port_taken(std::uint16_t preferred, const PortAttempt& attempt) {
  // The sum is made in unsigned int, so it cannot wrap at 16 bits: 9020 ends at 9040, 65530 at
  // 65535. A preferred port of 65535 leaves an empty window.
  const std::uint16_t end = static_cast<std::uint16_t>(std::min<unsigned>(preferred + 20u, 65535u));
  for (unsigned port = preferred; port < end; ++port) {
    if (attempt(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    VK_DEBUG("vellumark_worker::p2p", "port busy, trying next", kv("port", port));
  }
  return end;
}

asio::awaitable<std::uint16_t> find_available_port(std::uint16_t preferred) {
  auto ex = co_await asio::this_coro::executor;
  co_return first_port_taken(preferred, [&ex](std::uint16_t port) {
    asio::ip::tcp::acceptor probe(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), port);
    probe.open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first error.
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(ep, ec);
    if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;  // the probe closes with `probe`
  });
}

}  // namespace vellumark::worker::p2p
