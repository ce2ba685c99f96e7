// Bytes carried by every TCP stream of the process, for the operator's figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vellumark::libp2p::transport {

struct TrafficTotals {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};

namespace detail {
inline std::atomic<std::uint64_t> g_tcp_bytes_in{0};
inline std::atomic<std::uint64_t> g_tcp_bytes_out{0};
}  // namespace detail

inline void count_tcp_in(std::size_t n) { detail::g_tcp_bytes_in.fetch_add(n, std::memory_order_relaxed); }
inline void count_tcp_out(std::size_t n) { detail::g_tcp_bytes_out.fetch_add(n, std::memory_order_relaxed); }

inline TrafficTotals tcp_traffic() {
  return {detail::g_tcp_bytes_in.load(std::memory_order_relaxed), detail::g_tcp_bytes_out.load(std::memory_order_relaxed)};
}

}  // namespace vellumark::libp2p::transport
