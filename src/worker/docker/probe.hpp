// The start-up check whether a Docker daemon answers on its Unix socket.
#pragma once

#include "worker/docker/docker_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vellumark::worker {

// True when the daemon at `endpoint` (select_endpoint of DOCKER_HOST) answers a ping with the
// standard client settings. Never fails: every problem on the way gives false.
boost::asio::awaitable<bool> probe_docker(std::string endpoint);

namespace docker {
boost::asio::awaitable<bool> probe_docker(std::string endpoint, ClientOptions options);
}  // namespace docker

}  // namespace vellumark::worker
