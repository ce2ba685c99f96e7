/*
 * Turns one address with a name into a list the inner transport can dial and tries that list in
 * order. The inner transport's can_dial decides at each step: an address it takes as it is skips
 * resolution, and resolved ones it can't take are dropped. A failed resolve_name or a failed dial
 * is remembered but doesn't end the attempt; the last error is returned only when nothing else
 * worked.
 */
#include "libp2p/transport/dns_transport.hpp"

#include "common/log.hpp"
#include "libp2p/transport/addresses.hpp"

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;

namespace {

// The address with its leading name replaced by an IP of the matching family, to ask the
// inner transport whether it could dial the resolved form.
Multiaddr with_placeholder_ip(const Multiaddr& addr) {
  Multiaddr rest(std::vector<multiaddr::Component>(addr.components().begin() + 1, addr.components().end()));
  // Plain /dns is tested with IPv4 too, although its lookup may yield either family.
  auto ip = addr.front().code() == Code::Dns6 ? *Multiaddr::parse("/ip6/::1") : *Multiaddr::parse("/ip4/127.0.0.1");
  return ip.encapsulate(rest);
}

}  // namespace

bool DnsTransport::can_dial(const Multiaddr& addr) const {
  if (addr.empty()) return false;
  if (inner_->can_dial(addr)) return true;
  if (addr.front().code() == Code::DnsAddr) return true;  // what it holds is known only after the lookup
  if (is_dns_name(addr.front().code())) return inner_->can_dial(with_placeholder_ip(addr));
  return false;
}

asio::awaitable<Result<std::vector<Multiaddr>>> DnsTransport::candidates(const Multiaddr& addr) {
  auto expanded = co_await resolver_->resolve_dnsaddr(addr);
  if (!expanded) co_return expanded.error();
  std::vector<Multiaddr> out;
  std::optional<Error> last_error;
  for (const auto& a : *expanded) {
    if (inner_->can_dial(a)) {
      out.push_back(a);
      continue;
    }
    // An expanded record that the inner transport can't dial and that has no name to resolve is
    // skipped without an error.
    if (a.empty() || !is_dns_name(a.front().code())) continue;
    auto resolved = co_await resolver_->resolve_name(a);
    if (!resolved) {
      last_error = resolved.error();
      continue;
    }
    for (auto& r : *resolved) {
      if (inner_->can_dial(r)) out.push_back(std::move(r));
    }
  }
  if (out.empty()) {
    if (last_error) co_return *last_error;
    co_return make_error(fmt::format("no dialable address for {}", addr));
  }
  co_return out;
}

asio::awaitable<Result<Connection>> DnsTransport::dial(Multiaddr addr) {
  if (inner_->can_dial(addr)) co_return co_await inner_->dial(std::move(addr));
  auto list = co_await candidates(addr);
  if (!list) co_return list.error().context(fmt::format("dial {}", addr));
  std::optional<Error> last_error;
  for (auto& candidate : *list) {
    VK_DEBUG("libp2p::dns", "dialing resolved address", kv("addr", addr), kv("resolved", candidate));
    auto conn = co_await inner_->dial(std::move(candidate));
    if (conn) co_return conn;
    last_error = conn.error();
  }
  // candidates never succeeds with an empty list, so at least one dial has failed here and
  // last_error is set.
  co_return last_error->context(fmt::format("dial {}", addr));
}

}  // namespace vellumark::libp2p::transport
