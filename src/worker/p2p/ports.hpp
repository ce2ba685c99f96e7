// Port choice for the listeners: the preferred port from the configuration, or the next free one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vellumark::worker::p2p {

// The number after the first "tcp" or "udp" part that reads as a 16-bit port
// ("/ip4/0.0.0.0/tcp/9020" -> 9020); nullopt when there is none.
std::optional<std::uint16_t> extract_port(std::string_view multiaddr_text);

// Tries to take a port; true when it worked.
using PortAttempt = std::function<bool(std::uint16_t)>;

// Tries preferred .. min(preferred + 20, 65535) - 1 in order; returns the first port the attempt
// takes, else the window's end, untried. Logs DEBUG "port busy, trying next" for each refusal.
std::uint16_t first_port_taken(std::uint16_t preferred, const PortAttempt& attempt);

// first_port_taken with a probe: bind and listen on 0.0.0.0 (address reuse on, as the real
// listener), then close at once. The port is not held: use it only where losing it is harmless.
boost::asio::awaitable<std::uint16_t> find_available_port(std::uint16_t preferred);

}  // namespace vellumark::worker::p2p
