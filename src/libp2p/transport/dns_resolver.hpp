// Name resolution for multiaddrs: /dns, /dns4 and /dns6 through the system's resolver
// (getaddrinfo, so /etc/hosts and /etc/resolv.conf apply), /dnsaddr through TXT records
// "dnsaddr=<multiaddr>" at _dnsaddr.<name>, looked up with c-ares.
#pragma once

#include "common/error.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vellumark::libp2p::transport {

struct DnsOptions {
  // Name servers for TXT lookups, "127.0.0.1:5353,..."; empty means the system's configuration.
  std::string txt_servers;
  std::chrono::milliseconds txt_timeout{5000};  // per attempt
  int txt_tries = 2;
  // /dnsaddr resolution may recurse; this bounds the TXT lookups of one resolution.
  std::size_t max_lookups = 32;
  // Addresses one resolution may produce at most.
  std::size_t max_results = 64;
};

enum class IpFamily { Any, V4, V6 };

class DnsResolver {
 public:
  DnsResolver(boost::asio::any_io_executor ex, DnsOptions options);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Checks that the TXT resolver can be set up from the system's configuration (or the given servers).
  static Result<std::shared_ptr<DnsResolver>> create(boost::asio::any_io_executor ex, DnsOptions options = {});

  // IP addresses of a host name, in the order the system's resolver gives them.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve_host(std::string name, IpFamily family);

  // Texts of the TXT records at `name` (each record's strings joined); empty when there are none.
  boost::asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name);

  // Expands a /dnsaddr/<name>/<suffix...> address: the multiaddrs of the "dnsaddr=" records whose
  // last components equal the suffix (so a /p2p suffix keeps only that peer's addresses),
  // following nested /dnsaddr records within the lookup limit. Other addresses come back as they are.
  boost::asio::awaitable<Result<std::vector<Multiaddr>>> resolve_dnsaddr(const Multiaddr& addr);

  // Replaces a leading /dns, /dns4 or /dns6 component by each of its IP addresses.
  boost::asio::awaitable<Result<std::vector<Multiaddr>>> resolve_name(const Multiaddr& addr);

 private:
  boost::asio::any_io_executor ex_;
  DnsOptions options_;
  boost::asio::thread_pool pool_{1};  // c-ares lookups block one thread of their own
};

using DnsResolverPtr = std::shared_ptr<DnsResolver>;

}  // namespace vellumark::libp2p::transport
