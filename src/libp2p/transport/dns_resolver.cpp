/*
 * Resolves the names in multiaddrs by two routes. Host names go through Asio's resolver on ex_,
 * while TXT lookups run as blocking c-ares queries on pool_, so their poll loop doesn't hold up
 * the caller's executor. Each TXT lookup opens and destroys its own channel, so lookups share
 * none. resolve_dnsaddr calls lookup_txt repeatedly to expand nested records; resolve_name calls
 * resolve_host and rebuilds the address around each IP. Both give back an address they don't apply
 * to unchanged, as a list of one.
 */
#include "libp2p/transport/dns_resolver.hpp"

#include "common/log.hpp"
#include "libp2p/transport/addresses.hpp"
#include "libp2p/transport/system_error.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

namespace vellumark::libp2p::transport {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

void init_cares_once() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Result slot shared by blocking_txt_lookup and on_txt. It lives on the lookup's stack, so the
// channel has to be destroyed before it goes out of scope.
struct TxtQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

void on_txt(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<TxtQuery*>(arg);
  // Set for failures too, since the lookup's loop waits for this flag.
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* reply = nullptr;
  q->status = ares_parse_txt_reply_ext(abuf, alen, &reply);
  if (q->status != ARES_SUCCESS) return;
  // A record may come in several character strings; record_start marks the first of each.
  for (auto* t = reply; t; t = t->next) {
    // A text split into two strings, with record_start only on the first, ends up as one entry.
    // The empty check keeps back() valid whatever the first flag says.
    if (t->record_start || q->records.empty()) q->records.emplace_back();
    q->records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(reply);
}

// On success the caller owns the channel and must destroy it. Servers given in the options replace
// the system's; if they are rejected, the channel is destroyed here.
Result<ares_channel> open_channel(const DnsOptions& options) {
  init_cares_once();
  ares_options opts{};
  opts.timeout = static_cast<int>(options.txt_timeout.count());
  opts.tries = options.txt_tries;
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return make_error(fmt::format("DNS resolver configuration: {}", ares_strerror(rc)));
  if (!options.txt_servers.empty()) {
    rc = ares_set_servers_ports_csv(channel, options.txt_servers.c_str());
    if (rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return make_error(fmt::format("DNS servers \"{}\": {}", options.txt_servers, ares_strerror(rc)));
    }
  }
  return channel;
}

// Runs one TXT query to its end on the calling thread.
Result<std::vector<std::string>> blocking_txt_lookup(const DnsOptions& options, const std::string& name) {
  auto channel = open_channel(options);
  if (!channel) return channel.error();
  TxtQuery q;
  ares_query(*channel, name.c_str(), ns_c_in, ns_t_txt, on_txt, &q);
  // Each round asks c-ares which sockets it waits for, polls them and hands back what is ready.
  // on_txt runs inside these c-ares calls, possibly already in ares_query, and sets done.
  while (!q.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(*channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[n++] = pollfd{socks[i], events, 0};
    }
    if (n == 0) break;
    timeval tv{};
    timeval* left = ares_timeout(*channel, nullptr, &tv);
    // 2 s and 500000 us give 2500 ms. Less than a millisecond becomes 0, so poll returns at once.
    // Without a pending timeout the wait is one second.
    int wait_ms = left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
    int ready = poll(fds, n, wait_ms);
    if (ready <= 0) {
      ares_process_fd(*channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares handle its timeouts
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so c-ares reads the socket and notices the
      // failure itself.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(*channel, r, w);
    }
  }
  ares_destroy(*channel);  // completes a still-pending query with ARES_EDESTRUCTION
  if (!q.done) return make_error(fmt::format("TXT lookup {}: no answer", name));
  if (q.status == ARES_ENODATA || q.status == ARES_ENOTFOUND) return std::vector<std::string>{};
  if (q.status != ARES_SUCCESS) return make_error(fmt::format("TXT lookup {}: {}", name, ares_strerror(q.status)));
  return std::move(q.records);
}

// Parameters by value: the task outlives the caller's frame while it runs on the pool.
asio::awaitable<Result<std::vector<std::string>>> txt_lookup_task(DnsOptions options, std::string name) {
  co_return blocking_txt_lookup(options, name);
}

}  // namespace

DnsResolver::DnsResolver(asio::any_io_executor ex, DnsOptions options) : ex_(std::move(ex)), options_(std::move(options)) {}

DnsResolver::~DnsResolver() {
  // Queued lookups are dropped, but join waits for one that is already running, which can last
  // through its timeouts and retries.
  pool_.stop();
  pool_.join();
}

Result<std::shared_ptr<DnsResolver>> DnsResolver::create(asio::any_io_executor ex, DnsOptions options) {
  // The channel is opened only to test the options and is destroyed at once; each later lookup
  // opens a fresh one.
  auto channel = open_channel(options);
  if (!channel) return channel.error();
  ares_destroy(*channel);
  return std::make_shared<DnsResolver>(std::move(ex), std::move(options));
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsResolver::resolve_host(std::string name, IpFamily family) {
  asio::ip::tcp::resolver resolver(ex_);
  auto flags = asio::ip::resolver_base::flags{};
  // GCC 12 miscompiles co_await inside a conditional expression: the awaited tuple was
  // bit-copied out of the awaiter and the resolver results freed twice. Choose the operation
  // first, then await it on its own.
  auto op = family == IpFamily::V4   ? resolver.async_resolve(asio::ip::tcp::v4(), name, "", flags, asio::as_tuple(asio::use_awaitable))
            : family == IpFamily::V6 ? resolver.async_resolve(asio::ip::tcp::v6(), name, "", flags, asio::as_tuple(asio::use_awaitable))
                                     : resolver.async_resolve(name, "", flags, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(op);
  if (ec) co_return make_error(fmt::format("resolve {}: {}", name, error_text(ec)));
  std::vector<asio::ip::address> out;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return make_error(fmt::format("resolve {}: no addresses", name));
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> DnsResolver::lookup_txt(std::string name) {
  // The pool has one thread, so concurrent lookups run one after another. The options are copied
  // into the task, and the caller resumes on its own executor.
  co_return co_await asio::co_spawn(pool_, txt_lookup_task(options_, std::move(name)), asio::use_awaitable);
}

asio::awaitable<Result<std::vector<Multiaddr>>> DnsResolver::resolve_dnsaddr(const Multiaddr& addr) {
  if (addr.empty() || addr.front().code() != Code::DnsAddr) co_return std::vector<Multiaddr>{addr};
  std::vector<Multiaddr> out;
  // A stack of addresses still to look at. A dnsaddr entry is replaced by its matching records;
  // anything else moves to out unless it is a duplicate or out is full.
  std::vector<Multiaddr> pending{addr};
  std::size_t lookups = 0;
  std::optional<Error> last_error;
  while (!pending.empty()) {
    Multiaddr current = std::move(pending.back());
    pending.pop_back();
    if (current.front().code() != Code::DnsAddr) {
      if (out.size() < options_.max_results && std::find(out.begin(), out.end(), current) == out.end()) {
        out.push_back(std::move(current));
      }
      continue;
    }
    // With the default of 32, the 33rd lookup isn't made, which also ends records that refer to
    // each other in a circle. Addresses found until then are still returned.
    if (++lookups > options_.max_lookups) {
      VK_DEBUG("libp2p::dns", "dnsaddr lookup limit reached", kv("addr", addr));
      break;
    }
    // For /dnsaddr/h/p2p/X the suffix is /p2p/X. A nested /dnsaddr/n/p2p/X ends with it and so
    // passes the same demand on to its own records.
    Multiaddr suffix(std::vector<multiaddr::Component>(current.components().begin() + 1, current.components().end()));
    auto records = co_await lookup_txt("_dnsaddr." + current.front().value_text());
    if (!records) {
      // One failed lookup doesn't stop the others; the error is returned only if no address is
      // found at all.
      last_error = records.error();
      continue;
    }
    std::vector<Multiaddr> found;
    for (const auto& r : *records) {
      if (!std::string_view(r).starts_with(kDnsaddrPrefix)) continue;
      auto m = Multiaddr::parse(std::string_view(r).substr(kDnsaddrPrefix.size()));
      if (!m) {
        VK_DEBUG("libp2p::dns", "ignoring malformed dnsaddr record", kv("record", r));
        continue;
      }
      if (m->ends_with(suffix)) found.push_back(std::move(*m));
    }
    // Depth-first, in record order.
    pending.insert(pending.end(), std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
  }
  if (out.empty()) {
    if (last_error) co_return last_error->context(fmt::format("resolve {}", addr));
    co_return make_error(fmt::format("resolve {}: no matching dnsaddr records", addr));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Multiaddr>>> DnsResolver::resolve_name(const Multiaddr& addr) {
  if (addr.empty() || !is_dns_name(addr.front().code())) co_return std::vector<Multiaddr>{addr};
  const Code code = addr.front().code();
  const IpFamily family = code == Code::Dns4 ? IpFamily::V4 : code == Code::Dns6 ? IpFamily::V6 : IpFamily::Any;
  auto ips = co_await resolve_host(addr.front().value_text(), family);
  if (!ips) co_return ips.error();
  // Everything after the name is kept: /dns4/h/tcp/443 with two IPs gives two /ip4 addresses, each
  // followed by /tcp/443.
  Multiaddr rest(std::vector<multiaddr::Component>(addr.components().begin() + 1, addr.components().end()));
  std::vector<Multiaddr> out;
  for (const auto& ip : *ips) {
    if (out.size() >= options_.max_results) break;
    out.push_back(ip_component_of(ip).encapsulate(rest));
  }
  co_return out;
}

}  // namespace vellumark::libp2p::transport
