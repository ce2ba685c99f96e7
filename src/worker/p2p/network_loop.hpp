// The network task: its sources (host events, the heartbeat interval, finished jobs, the
// rendezvous refresh timer, the reconnect timer, the master link's deadlines (a redial, a
// registration retry, reports due again), the allocator's trim, the shutdown signals), each served by a coroutine of its own on the network strand, one item per
// turn; the strand's order of turns keeps any source from starving the others. The shutdown
// signal ends them all.
#pragma once

#include "common/error.hpp"
#include "common/messages/messages.hpp"
#include "worker/p2p/node_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace vellumark::worker::p2p {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kRendezvousRefreshAfterFire{6480};

// Share of one day the node has been up, capped at 100.
float uptime_percent(std::uint64_t elapsed_secs);

messages::HeartBeat heartbeat_message(const PeerId& local, std::uint64_t elapsed_secs);

// Runs on the host's strand until SIGINT or SIGTERM; then releases the host and both queue
// ends. Fails only when the signal handlers cannot be installed.
boost::asio::awaitable<Result<void>> run_network_loop(NodeState state);

}  // namespace vellumark::worker::p2p
