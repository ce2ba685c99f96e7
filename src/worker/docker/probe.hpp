// The start-up check whether a Docker daemon answers on its Unix socket.
#pragma once

#include "worker/docker/docker_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vellumark::worker {

// How long the probe waits for the daemon's answer: a daemon that accepts the connection
// and never answers holds start-up (and a re-probe between jobs) no longer than this.
inline constexpr std::chrono::seconds kProbeTimeout{5};

// True when the daemon at `endpoint` (select_endpoint of DOCKER_HOST) answers a ping within
// kProbeTimeout. Never fails: every problem on the way gives false.
boost::asio::awaitable<bool> probe_docker(std::string endpoint);

namespace docker {
boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options);
}  // namespace docker

}  // namespace vellumark::worker
