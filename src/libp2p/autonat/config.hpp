// AutoNAT settings: the client's probing schedule and the server's limits.
#pragma once

#include <chrono>
#include <cstddef>

namespace vellumark::libp2p::autonat {

struct Config {
  // ---- as a client ----
  // One probe, from opening the stream to the server's answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // The first probe, counted from creation.
  std::chrono::steady_clock::duration boot_delay = std::chrono::seconds(15);
  // Between probes once the status is confirmed `confidence_max` times.
  std::chrono::steady_clock::duration refresh_interval = std::chrono::seconds(900);
  // Between probes while the status is not yet that certain.
  std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(90);
  // A server asked once is not asked again within this period.
  std::chrono::steady_clock::duration throttle_server_period = std::chrono::seconds(90);
  // Connected peers serve as probe servers too (besides those added with add_server).
  bool use_connected = true;
  // Agreeing results needed before the refresh interval applies; a conflicting result lowers
  // the confidence, and the status flips only once it is 0.
  std::size_t confidence_max = 3;
  // Only public IP addresses count: we ask to be dialled only at those, use only servers we
  // reach at one, and serve only clients that come from one.
  bool only_global_ips = true;
  // Addresses set with AutoNat::set_probe_addresses, at most (the first are kept).
  std::size_t max_probe_addresses = 8;
  // A server that ended the exchange without an answer (closed the stream or the connection:
  // js-libp2p's AutoNAT 2.0 closes the connection the request came on) is not asked again for
  // this long, so probing does not keep cutting a link we need.
  std::chrono::steady_clock::duration hung_up_server_period = std::chrono::hours(6);
  // Servers kept out that way, at most; the one kept out longest is let back first.
  std::size_t max_hung_up_servers = 64;

  // ---- as a server ----
  // Addresses dialled per request, at most.
  std::size_t max_peer_addresses = 16;
  // Dial-back requests accepted per `throttle_clients_period`: overall and per peer.
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  std::chrono::steady_clock::duration throttle_clients_period = std::chrono::seconds(1);
  // Bounds the dial-back, so that the answer reaches the client within its own timeout.
  std::chrono::steady_clock::duration dial_back_timeout = std::chrono::seconds(20);
};

}  // namespace vellumark::libp2p::autonat
