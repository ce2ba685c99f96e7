// Port choice for the listeners: the preferred port from the configuration, or the next free one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellumark::worker::p2p {

// The number after the first "tcp" or "udp" part that reads as a 16-bit port
// ("/ip4/0.0.0.0/tcp/9020" -> 9020); nullopt when there is none.
std::optional<std::uint16_t> extract_port(std::string_view multiaddr_text);

// Probes preferred .. min(preferred + 20, 65535) - 1 by binding and listening on 0.0.0.0
// (address reuse on, as the real listener); returns the first that works, else the window's
// end unprobed. Logs DEBUG "port busy, trying next" for each busy port.
boost::asio::awaitable<std::uint16_t> find_available_port(std::uint16_t preferred);

}  // namespace vellumark::worker::p2p
